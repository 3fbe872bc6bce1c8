#pragma once
// The direct outbound: a plain TCP connection from the engine's own process, handed to
// the socket protector first so that it never loops back into the tunnel.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"

namespace kuvo_transport {

inline constexpr std::string_view kNotProtectedText = "прямой выход: сокет не выведен из туннеля";
// Unsent bytes the kernel may hold before the socket stops being writable: keeps the
// relay's data in our buffers, where a slow peer cannot pile it up.
inline constexpr int kNotSentLowWatermark = 65536;

// Sets TCP_NODELAY and TCP_NOTSENT_LOWAT; failures are ignored. The node transports
// tune their sockets the same way.
void tune_tcp_socket(int fd);

// Connects to `address` (never a name). The socket goes through the socket protector
// unless the address is 127.0.0.0/8 or ::1; a refusal and every connect failure close
// it. No time limit of its own: the caller bounds it.
asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>> connect_direct(
    kuvo_common::SocketAddr address);

}  // namespace kuvo_transport
