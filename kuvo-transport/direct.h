#pragma once
// The direct outbound: a plain TCP connection from the engine's own process, handed to
// the socket protector first so that it never loops back into the tunnel.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/socket/protected_connect.h"

namespace kuvo_transport {

using kuvo_common::kNotProtectedText;
using kuvo_common::kNotSentLowWatermark;
// The node transports tune their sockets as the direct outbound does.
using kuvo_common::tune_tcp_socket;

// Connects to `address` (never a name) through kuvo_common::connect_protected. No time
// limit of its own: the caller bounds it.
asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>> connect_direct(
    kuvo_common::SocketAddr address);
// The same within `limit` on `clock` (nullptr: no limit).
asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>> connect_direct_within(
    kuvo_common::SocketAddr address, kuvo_common::runtime::Clock* clock,
    kuvo_common::runtime::Clock::Duration limit);

}  // namespace kuvo_transport
