#pragma once
// A connected byte stream as the node transports see it: the TLS client's stream over
// a socket, the cdn channel's in-memory pipe, a test's scripted peer. The HTTP/2
// connection of a naive node runs over any of them without knowing which.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kuvo-common/io_error.h"

namespace kuvo_common::runtime {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // One read: the bytes placed at the start of `buffer`, 0 at the end of the stream.
  virtual asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) = 0;
  // One write: how many bytes of `bytes` were taken (at least one unless `bytes` is empty).
  virtual asio::awaitable<std::expected<std::size_t, IoError>> write_some(
      std::span<const std::uint8_t> bytes) = 0;
  // Ends the sending side; reads may go on until the peer ends its side.
  virtual asio::awaitable<std::expected<void, IoError>> shutdown() = 0;
};

}  // namespace kuvo_common::runtime
