/*
 * Provides TLS for connections to a CDN edge. build_edge_tls_client prepares a shared client
 * config that offers h2 with session resumption, and edge_tls_connect wraps that config in a
 * callable. Each call runs handshake on the given socket and yields a session or the error.
 */
#include "kuvo-core/cdn_edge_tls.h"

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-tls/root_store.h"
#include "kuvo-tls/tls_connect.h"

namespace kuvo_core {

using kuvo_common::EngineResult;

namespace {

asio::awaitable<EngineResult<kuvo_transport::TlsSession>> handshake(
    std::shared_ptr<const kuvo_tls::TlsClientConfig> config, asio::ip::tcp::socket socket, std::string host) {
  auto stream = co_await kuvo_tls::tls_connect(std::move(config), std::move(host), std::move(socket));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Both values are read before the stream is moved into TlsSession, which leaves the local
  // pointer empty.
  std::string alpn = (*stream)->alpn();
  const bool resumed = (*stream)->resumed();
  co_return kuvo_transport::TlsSession{std::move(*stream), std::move(alpn), resumed};
}

}  // namespace

EngineResult<std::shared_ptr<const kuvo_tls::TlsClientConfig>> build_edge_tls_client(X509_STORE* roots) {
  kuvo_tls::TlsClientOptions options;
  options.alps = "h2";
  options.alpn = kuvo_tls::alpn_wire({"h2"});
  options.resumption = true;
  // Roots given by the caller replace the program's own, which are loaded only for null.
  if (roots) return kuvo_tls::build_tls_client(std::move(options), roots);
  auto program = kuvo_tls::load_program_roots();
  if (!program) return std::unexpected(std::move(program.error()));
  return kuvo_tls::build_tls_client(std::move(options), program->store.get());
}

kuvo_transport::cdn::EdgeTlsConnect edge_tls_connect(
    std::shared_ptr<const kuvo_tls::TlsClientConfig> config) {
  return [config = std::move(config)](asio::ip::tcp::socket socket, std::string host) {
    return handshake(config, std::move(socket), std::move(host));
  };
}

}  // namespace kuvo_core
