#pragma once
// Small pieces shared by the exchanges' sockets: endpoint conversions, I/O errors in
// the engine's form, and the protection of a socket that leaves the machine.
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <optional>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"

namespace kuvo_net::dns {

asio::ip::address to_asio(const kuvo_common::IpAddr& ip);
kuvo_common::IpAddr from_asio(const asio::ip::address& ip);
inline asio::ip::udp::endpoint udp_endpoint(const kuvo_common::SocketAddr& a) {
  return {to_asio(a.ip), a.port};
}
inline asio::ip::tcp::endpoint tcp_endpoint(const kuvo_common::SocketAddr& a) {
  return {to_asio(a.ip), a.port};
}

// The engine's I/O error for an asio error code ("(os error N)" for system errors;
// the end of a stream is "early eof").
kuvo_common::EngineError io_engine_error(const asio::error_code& ec);

// Passes the socket through the installed protector unless `peer` is a loopback
// address (127.0.0.0/8 or ::1 exactly): the refusal error, or nothing.
std::optional<kuvo_common::EngineError> protect_unless_loopback(int fd, const kuvo_common::SocketAddr& peer);

}  // namespace kuvo_net::dns
