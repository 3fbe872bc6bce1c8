/*
 * Builds a ready-to-use client from the outbound's settings without connecting yet. A UDP socket
 * is opened, bound, kept out of the tunnel and enlarged, then wrapped for the QUIC driver; after
 * that the TLS configuration is made. The endpoint starts only once the steps that can report an
 * error are behind, so an early return leaves no driver running. Ownership runs from the client to
 * the dialer and from there to the endpoint and socket.
 */
#include "kuvo-transport/hysteria2/make_client.h"

#include <sys/socket.h>

#include "kuvo-common/asio_addr.h"
#include "kuvo-common/log.h"
#include "kuvo-common/socket/open_socket.h"
#include "kuvo-common/socket_protector.h"
#include "kuvo-quic/client.h"
#include "kuvo-quic/driver/endpoint.h"
#include "kuvo-quic/driver/plain_udp_socket.h"
#include "kuvo-tls/root_store.h"
#include "kuvo-transport/hysteria2/brutal_controller.h"
#include "kuvo-transport/hysteria2/endpoint_link.h"
#include "kuvo-transport/hysteria2/obfuscated_socket.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

namespace {

constexpr kuvo_common::Logger kLog{kHysteria2LogTarget};

EngineError io_error(const asio::error_code& error) {
  return EngineError::io(kuvo_common::IoError::from_errno(error.value()));
}

// The forced option may exceed the system-wide limit but needs a privilege; without it the plain
// option is used, which the kernel caps silently. The size is therefore read back. Linux reports
// twice the value set, as it adds room for bookkeeping, and the result stays 0 if reading fails.
int set_and_read(int fd, int force_option, int plain_option, int size) {
  if (::setsockopt(fd, SOL_SOCKET, force_option, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, plain_option, &size, sizeof size);
  }
  int got = 0;
  socklen_t length = sizeof got;
  (void)::getsockopt(fd, SOL_SOCKET, plain_option, &got, &length);
  return got;
}

}  // namespace

SocketBuffers enlarge_socket_buffers(int fd, int size) {
  return {.receive = set_and_read(fd, SO_RCVBUFFORCE, SO_RCVBUF, size),
          .send = set_and_read(fd, SO_SNDBUFFORCE, SO_SNDBUF, size)};
}

kuvo_quic::TransportSettings hysteria2_transport_settings(const Hysteria2Settings& outbound) {
  kuvo_quic::TransportSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(30'000);
  // Less than half of the idle timeout, so two keep-alives, at 14 and 28 seconds, fit before a
  // quiet connection would expire at 30.
  settings.keep_alive = std::chrono::milliseconds(14'000);
  settings.connection_window = 16'777'216;
  settings.peer_bidi_streams = 1024;
  settings.peer_uni_streams = 16;
  settings.payload_size = 1200;
  // The controller governs what this side sends, so it takes the upload rate. A rate of 0 means
  // unknown and keeps the default controller of the settings.
  if (outbound.upload_rate != 0) {
    settings.congestion_controller =
        std::make_shared<hysteria2::BrutalControllerFactory>(outbound.upload_rate);
  }
  return settings;
}

EngineResult<std::shared_ptr<Hysteria2Client>> make_hysteria2_client(const Hysteria2Settings& settings,
                                                                     asio::any_io_executor executor,
                                                                     kuvo_common::runtime::Clock* clock) {
  const asio::ip::udp::endpoint node = kuvo_common::to_endpoint<asio::ip::udp>(settings.node);
  // Checked before the socket is made, because an asio socket needs a valid executor.
  if (!executor) return std::unexpected(EngineError::other("hysteria2: нет среды выполнения для QUIC"));

  // The socket in the node's family, bound to the wildcard address and any port.
  asio::ip::udp::socket socket(executor);
  if (auto error = kuvo_common::open_socket(socket, node.protocol())) return std::unexpected(io_error(error));
  asio::error_code error;
  // Port 0 lets the system choose a free port.
  socket.bind(asio::ip::udp::endpoint(node.protocol(), 0), error);
  if (error) return std::unexpected(io_error(error));
  // Must precede the start of the endpoint: packets from an unprotected socket could be routed
  // back into the tunnel they are meant to carry. On failure the local socket object closes the
  // descriptor.
  if (kuvo_common::protect_socket(socket.native_handle()) == false) {
    return std::unexpected(EngineError::other("hysteria2: сокет не выведен из туннеля"));
  }
  // Done while the descriptor is still at hand, since the socket is moved into its wrapper below.
  // The sizes granted are only logged; a smaller buffer does not stop the setup.
  const SocketBuffers buffers = enlarge_socket_buffers(socket.native_handle(), kHysteria2SocketBuffer);
  kLog.debug("hysteria2: буферы сокета {} и {} байт", buffers.receive, buffers.send);

  std::unique_ptr<kuvo_quic::UdpSocketInterface> udp =
      std::make_unique<kuvo_quic::PlainUdpSocket>(std::move(socket));
  // The wrapper takes over the plain socket and replaces it behind the same interface, so the
  // endpoint is started the same way in both cases. The test is whether a password is set, not
  // whether it has any characters.
  if (settings.obfs_password) {
    const std::string& password = *settings.obfs_password;
    udp = std::make_unique<hysteria2::ObfuscatedSocket>(
        std::shared_ptr<kuvo_quic::UdpSocketInterface>(std::move(udp)),
        std::vector<std::uint8_t>(password.begin(), password.end()));
  }

  auto roots = kuvo_tls::load_program_roots();
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto config = kuvo_quic::make_client_config(roots->store.get(), settings.insecure);
  if (!config) {
    // The kind changes only the prefix of the message; either way no client is made.
    const bool alpn = config.error().kind == kuvo_quic::ClientContextErrorKind::Alpn;
    return std::unexpected(EngineError::other(alpn ? fmt::format("hysteria2: ALPN: {}", config.error().text)
                                                   : fmt::format("hysteria2: TLS: {}", config.error().text)));
  }

  auto endpoint = kuvo_quic::Endpoint::start(executor, std::move(udp));
  // From here the dialer owns the endpoint and stops it when destroyed, which ties the driver's
  // life to the client's.
  auto dialer = std::make_unique<hysteria2::EndpointDialer>(std::move(endpoint), std::move(*config), node,
                                                            settings.server_name,
                                                            hysteria2_transport_settings(settings));
  // The download rate is announced to the node, while the upload rate stays local in the
  // congestion controller.
  hysteria2::AuthRequest auth{.password = settings.password, .receive_rate = settings.download_rate};
  // Nothing has been dialed yet: the first connect(), or warm_hysteria2() ahead of it, starts the
  // handshake.
  return std::make_shared<Hysteria2Client>(std::move(dialer), std::move(auth), clock);
}

}  // namespace kuvo_transport
