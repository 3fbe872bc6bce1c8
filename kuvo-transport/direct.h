#pragma once
// The direct outbound: a plain TCP connection from the engine's own process, handed to
// the socket protector first so that it never loops back into the tunnel.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/clock.h"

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
// The same within `limit` on `clock` (nullptr: no limit), failing with the timeout
// "прямой выход: адрес не отвечает". The limit costs nothing when the peer has
// answered by the time connect() returns, as a near one usually has.
asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>> connect_direct_within(
    kuvo_common::SocketAddr address, kuvo_common::runtime::Clock* clock,
    kuvo_common::runtime::Clock::Duration limit);

}  // namespace kuvo_transport
