#pragma once
// Two SimNodes joined by a seeded link on a virtual clock. Time jumps straight to the
// next event (an arrival, a node's timeout), so a 30 s idle timer costs nothing.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <vector>

#include "kuvo-quic/tests/sim/link.h"
#include "kuvo-quic/tests/sim/sim_node.h"

namespace kuvo_quic::sim {

class Simulator {
 public:
  // Sees every datagram a node sends, before the link decides its fate.
  using Tap = std::function<void(Direction, const DatagramRecord&, std::span<const std::uint8_t>)>;

  Simulator(SimNode& client, SimNode& server, LinkConfig config = {});

  SimTime now() const { return now_; }

  // Runs until `done()` holds (checked after every step) or virtual time would pass
  // `limit`; true when done() held. Also ends, false, when neither node waits for
  // anything and nothing is in flight.
  bool run_until(const std::function<bool()>& done, SimTime limit);
  // Runs for `span` of virtual time.
  void run_for(SimTime span);

  // Puts a datagram of the test's own on the wire towards `direction`'s receiver, to
  // arrive after `after` (no loss, no counting: a replay or a forged packet).
  void inject(Direction direction, std::span<const std::uint8_t> bytes, SimTime after = SimTime{});

  const DirectionCounters& counters(Direction direction) const { return side(direction).counters; }
  void set_tap(Tap tap) { tap_ = std::move(tap); }
  // Changes one direction's link from now on (its counters go on).
  void set_link(Direction direction, const LinkDirection& link) { side(direction).link = link; }

 private:
  struct Arrival {
    SimTime at;
    std::uint64_t order;
    Direction direction;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Arrival& other) const {
      return at != other.at ? at > other.at : order > other.order;
    }
  };
  struct Side {
    LinkDirection link;
    DirectionCounters counters;
    SimTime busy_until{};                                // when the bottleneck finishes what it holds
    std::deque<std::pair<SimTime, std::size_t>> queued;  // departure time, size
  };

  Side& side(Direction direction) { return direction == Direction::ToServer ? to_server_ : to_client_; }
  const Side& side(Direction direction) const {
    return direction == Direction::ToServer ? to_server_ : to_client_;
  }
  SimNode& receiver(Direction direction) { return direction == Direction::ToServer ? server_ : client_; }
  bool chance(double rate);
  void send(Direction direction, std::span<const std::uint8_t> bytes);
  void flush(SimNode& node, Direction direction);
  std::optional<SimTime> next_event() const;
  void step_to(SimTime at);

  SimNode& client_;
  SimNode& server_;
  Side to_server_;
  Side to_client_;
  std::mt19937_64 random_;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> in_flight_;
  std::uint64_t order_ = 0;
  SimTime now_{};
  Tap tap_;
};

}  // namespace kuvo_quic::sim
