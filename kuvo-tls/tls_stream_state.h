#pragma once
// The inside of a TlsStream, shared by the handshake and the stream's operations.
#include <openssl/ssl.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "kuvo-common/io_error.h"
#include "kuvo-common/runtime/async_mutex.h"
#include "kuvo-tls/inbound_bio.h"
#include "kuvo-tls/tls_stream.h"

namespace kuvo_tls {

// One socket read: up to eight full records with their framing, so a bulk download takes
// one system call (and one wake-up of the reader) per eight records instead of one each;
// on a download of several flows, eight cut the engine's work per byte markedly
// against four.
inline constexpr std::size_t kTransportChunk = 8 * (16 * 1024 + 512);

struct TlsStream::State {
  State(bssl::UniquePtr<SSL> ssl_in, asio::ip::tcp::socket socket_in,
        std::shared_ptr<TransportObserver> observer_in);

  bssl::UniquePtr<SSL> ssl;
  BIO* inbound = nullptr;   // socket → library; owned by ssl
  BIO* outbound = nullptr;  // library → socket; owned by ssl
  asio::ip::tcp::socket socket;
  std::shared_ptr<TransportObserver> observer;
  InboundBuffer read_buffer{kTransportChunk};  // what the inbound BIO reads from
  std::vector<std::uint8_t> write_buffer;
  kuvo_common::runtime::AsyncMutex flush_lock;  // one flush writes at a time
  std::optional<kuvo_common::IoError> write_failed;
  bool peer_ended = false;  // the socket reached its end

  // Sends everything the library has queued. Only one flush writes at a time; a second
  // caller waits for it and then sends what is still queued, so it returns only once
  // the bytes queued before it was called are with the socket (or the write failed).
  asio::awaitable<std::expected<void, kuvo_common::IoError>> flush();
  // One socket read handed to the library; sets peer_ended at the socket's end.
  asio::awaitable<std::expected<void, kuvo_common::IoError>> fill();
};

}  // namespace kuvo_tls
