#pragma once
// What hysteria2 needs of one QUIC connection and of the endpoint that makes them: the
// QUIC driver stands behind these in the product, a scripted fake in the tests. Every
// operation runs inside the caller's task; errors carry the QUIC layer's text, which
// hysteria2 embeds in its own.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kuvo_transport::hysteria2 {

enum class LinkErrorKind : std::uint8_t {
  Closed,  // the connection is closing or gone
  Stream,  // the stream was reset or stopped, or is unknown
};

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::Closed;
  std::string text;
  friend bool operator==(const LinkError&, const LinkError&) = default;
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

struct LinkRead {
  std::size_t bytes = 0;  // placed at the start of the buffer
  bool fin = false;       // the peer finished its half and every byte was read
};

class QuicLink {
 public:
  virtual ~QuicLink() = default;
  // Opening waits for stream credit.
  virtual asio::awaitable<LinkResult<std::uint64_t>> open_bi() = 0;
  virtual asio::awaitable<LinkResult<std::uint64_t>> open_uni() = 0;
  // Waits until every byte is taken.
  virtual asio::awaitable<LinkResult<void>> write(std::uint64_t stream,
                                                  std::span<const std::uint8_t> bytes) = 0;
  virtual asio::awaitable<LinkResult<void>> finish(std::uint64_t stream) = 0;
  // Waits for bytes or the end.
  virtual asio::awaitable<LinkResult<LinkRead>> read(std::uint64_t stream, std::span<std::uint8_t> out) = 0;
  // A stream dropped before its end, without waiting: the sending half is reset and the
  // receiving half stopped, each with code 0, as asked.
  virtual void abort(std::uint64_t stream, bool reset_send, bool stop_receive) = 0;
  virtual asio::awaitable<void> close(std::uint64_t code, std::string reason) = 0;
  // Empty while the connection is alive.
  virtual asio::awaitable<std::optional<std::string>> close_reason() = 0;
};

struct DialError {
  bool started = false;  // false: the connection was never begun
  std::string text;
};

class QuicDialer {
 public:
  virtual ~QuicDialer() = default;
  // A connection to the node whose handshake has completed.
  virtual asio::awaitable<std::expected<std::shared_ptr<QuicLink>, DialError>> dial() = 0;
};

}  // namespace kuvo_transport::hysteria2
