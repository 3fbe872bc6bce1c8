#pragma once
// Seeded loss, duplication and reordering for one direction of the TUN path: the
// kernel here has no netem, so the harness does what a bad network would.
#include <cstdint>
#include <optional>
#include <vector>

namespace kuvo_tun::tcpip::testing {

struct FaultRates {
  double loss = 0;       // probability a packet vanishes
  double duplicate = 0;  // probability it arrives twice
  double reorder = 0;    // probability it is held back behind the next packet
};

class FaultInjector {
 public:
  FaultInjector(FaultRates rates, std::uint64_t seed) : rates_(rates), state_(seed | 1) {}

  bool active() const { return rates_.loss > 0 || rates_.duplicate > 0 || rates_.reorder > 0; }

  // Feeds one packet; `deliver` is called for each packet that goes on now (the
  // packet itself, possibly twice, and a packet held back earlier).
  template <class Deliver>
  void pass(const std::uint8_t* data, std::size_t len, Deliver&& deliver) {
    const double r = next();
    if (r < rates_.loss) {
      ++dropped_;
      return;
    }
    if (r < rates_.loss + rates_.reorder && held_.empty()) {
      held_.assign(data, data + len);
      ++reordered_;
      return;
    }
    deliver(data, len);
    if (r < rates_.loss + rates_.reorder + rates_.duplicate) {
      deliver(data, len);
      ++duplicated_;
    }
    release(deliver);
  }
  // Lets a held packet go (called when the path has been quiet for a moment).
  template <class Deliver>
  void release(Deliver&& deliver) {
    if (held_.empty()) return;
    std::vector<std::uint8_t> p;
    p.swap(held_);
    deliver(p.data(), p.size());
  }
  bool holding() const { return !held_.empty(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t duplicated() const { return duplicated_; }
  std::uint64_t reordered() const { return reordered_; }

 private:
  double next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<double>((state_ * 0x2545f4914f6cdd1dull) >> 11) / 9007199254740992.0;
  }

  FaultRates rates_;
  std::uint64_t state_;
  std::vector<std::uint8_t> held_;
  std::uint64_t dropped_ = 0, duplicated_ = 0, reordered_ = 0;
};

}  // namespace kuvo_tun::tcpip::testing
