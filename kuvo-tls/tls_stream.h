#pragma once
// A TLS connection over a connected TCP socket, as a byte stream. The library works
// through memory buffers; the socket is driven by coroutines here. One task owns the
// stream: a read and a write may wait at the same time, nothing more.
#include <cstddef>
#include <memory>
#include <string>

#include "kuvo-common/runtime/byte_stream.h"

namespace kuvo_tls {

// Told of every read and write on the socket under the TLS layer, handshake included.
class TransportObserver {
 public:
  virtual ~TransportObserver() = default;
  virtual void transport_read(std::size_t bytes) = 0;
  // Just before each socket write: for timing from when bytes are handed over, not from
  // when the write's completion runs (which a busy machine delays).
  virtual void transport_writing() {}
  virtual void transport_wrote(std::size_t bytes) = 0;
};

class TlsStream final : public kuvo_common::runtime::ByteStream {
 public:
  struct State;
  explicit TlsStream(std::unique_ptr<State> state);
  ~TlsStream() override;

  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override;
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override;
  // Sends close_notify and ends the socket's sending side.
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override;

  // The negotiated ALPN protocol, empty when none.
  std::string alpn() const;
  bool resumed() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kuvo_tls
