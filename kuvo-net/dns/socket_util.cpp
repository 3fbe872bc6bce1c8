/*
 * Converts addresses between the engine's type and asio's, maps asio errors to engine errors, and
 * runs a socket through the protector unless its peer is on loopback.
 */
#include "kuvo-net/dns/socket_util.h"

#include <asio/error.hpp>

#include "kuvo-common/io_error.h"
#include "kuvo-common/socket/protected_connect.h"
#include "kuvo-common/socket_protector.h"

namespace kuvo_net::dns {

using kuvo_common::EngineError;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

asio::ip::address to_asio(const kuvo_common::IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_value());
  return asio::ip::address_v6(ip.v6_bytes());
}

kuvo_common::IpAddr from_asio(const asio::ip::address& ip) {
  if (ip.is_v4()) return kuvo_common::IpAddr::v4(ip.to_v4().to_uint());
  // Only the 16 address bytes are carried over, so an IPv6 scope id is dropped.
  return kuvo_common::IpAddr::v6(ip.to_v6().to_bytes());
}

EngineError io_engine_error(const asio::error_code& ec) {
  // End of stream is asio's own code with no errno behind it, so it gets its own kind and text.
  if (ec == asio::error::eof)
    return EngineError::io(IoError::with_text(IoErrorKind::UnexpectedEof, "early eof"));
  if (ec.category() == asio::system_category()) return EngineError::io(IoError::from_errno(ec.value()));
  return EngineError::io(IoError::with_text(IoErrorKind::Other, ec.message()));
}

std::optional<EngineError> protect_unless_loopback(int fd, const kuvo_common::SocketAddr& peer) {
  if (peer.ip.is_loopback()) return std::nullopt;
  const auto answer = kuvo_common::protect_socket(fd);
  // Only an explicit false is a refusal; an empty answer passes just as true does.
  if (answer && !*answer) return EngineError::other(std::string(kuvo_common::kNotProtectedText));
  return std::nullopt;
}

}  // namespace kuvo_net::dns
