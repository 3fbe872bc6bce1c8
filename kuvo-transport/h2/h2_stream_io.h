#pragma once
// One HTTP/2 stream's sides as awaitable byte streams: each holds its half and the bell
// its waits sleep on, both made once, so a read or a write costs the one wait loop and
// nothing more. A codec layered over a side (the naive padding) drives the half through
// `until`, on the same bell.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "kuvo-common/io_error.h"
#include "kuvo-transport/h2/h2_read_half.h"
#include "kuvo-transport/h2/h2_write_half.h"
#include "kuvo-transport/h2/until_ready.h"

namespace kuvo_transport {

// What both sides share: the half, its bell, and the wait that drives a codec over it.
template <class Half>
class H2StreamSide {
 public:
  // Awaits `poll(half, waker)` until it is ready.
  template <class T, class F>
  asio::awaitable<std::expected<T, kuvo_common::IoError>> until(F poll) {
    return until_ready<T>(bell_, [this, poll](const Waker& waker) { return poll(half_, waker); });
  }

 protected:
  template <class Port>
  explicit H2StreamSide(Port port) : half_(std::move(port)) {}

  Half half_;
  Bell bell_;
};

class H2StreamReader : public H2StreamSide<H2ReadHalf> {
 public:
  explicit H2StreamReader(std::shared_ptr<H2RecvPort> recv) : H2StreamSide(std::move(recv)) {}

  // Bytes at the start of `buffer`; 0 with a non-empty buffer = end of stream.
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) {
    return until_ready<std::size_t>(
        bell_, [this, buffer](const Waker& waker) { return half_.poll_read(buffer, waker); });
  }
};

class H2StreamWriter : public H2StreamSide<H2WriteHalf> {
 public:
  explicit H2StreamWriter(std::shared_ptr<H2SendPort> send) : H2StreamSide(std::move(send)) {}

  // How many bytes of `bytes` were taken (at most 16 KiB).
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) {
    return until_ready<std::size_t>(
        bell_, [this, bytes](const Waker& waker) { return half_.poll_write(bytes, waker); });
  }
  // Ends our side of the stream once; later calls succeed without sending.
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() {
    return until_ready<void>(bell_, [this](const Waker& waker) { return half_.poll_shutdown(waker); });
  }
};

}  // namespace kuvo_transport
