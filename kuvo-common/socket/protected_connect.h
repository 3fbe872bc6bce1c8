#pragma once
// The one way the engine opens a TCP connection of its own: a close-on-exec socket,
// handed to the socket protector first so that it never loops back into the tunnel.
// The direct outbound and the DNS exchange's TCP fallback both connect through it.
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/clock.h"

namespace kuvo_common {

inline constexpr std::string_view kNotProtectedText = "прямой выход: сокет не выведен из туннеля";
// Unsent bytes the kernel may hold before the socket stops being writable: keeps the
// relay's data in our buffers, where a slow peer cannot pile it up.
inline constexpr int kNotSentLowWatermark = 65536;

// Sets TCP_NODELAY and TCP_NOTSENT_LOWAT; failures are ignored.
void tune_tcp_socket(int fd);

// Connects to `address` (never a name) within `limit` on `clock` (nullptr: no limit of
// its own), failing with the timeout "прямой выход: адрес не отвечает". The socket goes
// through the socket protector unless the address is 127.0.0.0/8 or ::1; a refusal and
// every connect failure close it. The limit costs nothing when the peer has answered by
// the time connect() returns, as a near one usually has.
asio::awaitable<EngineResult<asio::ip::tcp::socket>> connect_protected(SocketAddr address,
                                                                       runtime::Clock* clock,
                                                                       runtime::Clock::Duration limit);

}  // namespace kuvo_common
