#pragma once
// One browser-like TLS handshake over a connected TCP socket.
#include <openssl/base.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-tls/tls_client_config.h"
#include "kuvo-tls/tls_stream.h"

namespace kuvo_tls {

struct TlsConnectOptions {
  std::shared_ptr<TransportObserver> observer;  // every socket read and write, or none
  // The wall clock of the clock-skew hint; the system's when null.
  std::shared_ptr<kuvo_common::runtime::Clock> clock;
};

// Handshakes as `server_name` (also sent for an IP literal) and returns the stream.
// Failures are EngineError Other with a "TLS: " or "reality: " text; the socket is
// closed with the returned error.
asio::awaitable<kuvo_common::EngineResult<std::unique_ptr<TlsStream>>> tls_connect(
    std::shared_ptr<const TlsClientConfig> config, std::string server_name, asio::ip::tcp::socket socket,
    TlsConnectOptions options = {});

// Sends empty application settings for `protocol` on `ssl`; false when refused.
bool add_alps(SSL* ssl, std::string_view protocol);
// The error of a server name that the verifier does not take.
kuvo_common::EngineError verify_name_error(std::string library_text);

}  // namespace kuvo_tls
