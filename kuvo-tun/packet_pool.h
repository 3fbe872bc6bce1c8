#pragma once
// Reusable packet buffers of the stack task: a small stack of owned byte vectors so
// that reading and classifying packets does not allocate per packet.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kuvo_tun {

using PacketBuffer = std::vector<std::uint8_t>;

class PacketPool {
 public:
  static constexpr std::size_t kMaxKept = 32;

  // A buffer of exactly `length` zero bytes; the most recently returned one when any.
  PacketBuffer take(std::size_t length) {
    if (free_.empty()) return PacketBuffer(length);
    PacketBuffer buffer = std::move(free_.back());
    free_.pop_back();
    buffer.assign(length, 0);
    return buffer;
  }

  // Keeps the buffer (emptied, capacity kept) while fewer than kMaxKept are held.
  void give_back(PacketBuffer buffer) {
    if (free_.size() >= kMaxKept) return;
    buffer.clear();
    free_.push_back(std::move(buffer));
  }

  std::size_t size() const { return free_.size(); }

 private:
  std::vector<PacketBuffer> free_;
};

}  // namespace kuvo_tun
