#pragma once
// What the stream halves need of the HTTP/2 connection for one stream: its incoming
// DATA with flow-control credit to hand back, and its outgoing side with send capacity.
// The connection implements these; tests put a scripted peer behind them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "kuvo-transport/h2/h2_error.h"
#include "kuvo-transport/h2/poll.h"

namespace kuvo_transport {

class H2RecvPort {
 public:
  struct EndOfStream {};
  // A DATA payload (owned: the library's buffer is gone after its callback), the end of
  // the peer's side, or the stream's failure.
  using Event = std::variant<std::vector<std::uint8_t>, EndOfStream, H2Error>;

  virtual ~H2RecvPort() = default;
  // nullopt = nothing yet (the waker is kept).
  virtual std::optional<Event> poll_data(const Waker& waker) = 0;
  // Hands `n` bytes of receive credit back to the peer.
  virtual std::expected<void, H2Error> release_capacity(std::size_t n) = 0;
  // A payload the reader is done with, offered back so that its storage can carry later
  // DATA instead of a fresh allocation each time. Keeping it is optional.
  virtual void recycle(std::vector<std::uint8_t> bytes) { (void)bytes; }
};

class H2SendPort {
 public:
  struct NotSendable {};
  using CapacityEvent = std::variant<std::size_t, NotSendable>;

  virtual ~H2SendPort() = default;
  // min(stream window, connection window, per-stream buffer limit) − bytes still buffered.
  virtual std::size_t capacity() const = 0;
  // A change of capacity since the last poll; nullopt = none yet (the waker is kept).
  virtual std::optional<CapacityEvent> poll_capacity(const Waker& waker) = 0;
  virtual std::expected<void, H2Error> send_data(std::vector<std::uint8_t> payload, bool end_stream) = 0;
};

}  // namespace kuvo_transport
