#pragma once
// What the simulator drives: one side of a QUIC connection as a sans-I/O machine on a
// virtual clock. Our client core and the test peer's server core both sit behind it, so
// the link between them (delay, loss, reordering, duplication) is the simulator's alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kuvo_quic::sim {

// Virtual time since the simulation began.
using SimTime = std::chrono::nanoseconds;

class SimNode {
 public:
  virtual ~SimNode() = default;
  // One UDP datagram arrived from the other side.
  virtual void handle_datagram(SimTime now, std::span<const std::uint8_t> datagram) = 0;
  // Writes the next datagram to send into `buffer` (at least 1500 bytes) and returns
  // its size; 0 when there is nothing to send at `now`.
  virtual std::size_t poll_transmit(SimTime now, std::span<std::uint8_t> buffer) = 0;
  // When the node next wants `handle_timeout`; nullopt when it waits for nothing.
  virtual std::optional<SimTime> next_timeout() const = 0;
  virtual void handle_timeout(SimTime now) = 0;
};

}  // namespace kuvo_quic::sim
