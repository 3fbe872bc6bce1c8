#pragma once
// Fetching an answer again over a stream when the UDP answer came truncated: a 16-bit
// length, the query, then the answer's length and the answer, which must carry the
// expected identifier.
#include <asio/awaitable.hpp>

#include "kuvo-common/engine_error.h"
#include "kuvo-net/dns/detour.h"
#include "kuvo-net/dns/message.h"

namespace kuvo_net::dns {

// The largest query that fits the 16-bit length prefix.
inline constexpr std::size_t kMaxTcpQuery = 65535;

asio::awaitable<kuvo_common::EngineResult<Bytes>> fetch_over_stream(DnsStream& stream, ByteView query,
                                                                    std::uint16_t expected_id);

// A TCP connection to a resolver from a socket kept out of the tunnel (unless the
// resolver is on loopback), with TCP_NODELAY and TCP_NOTSENT_LOWAT set.
asio::awaitable<kuvo_common::EngineResult<std::unique_ptr<DnsStream>>> connect_resolver_tcp(
    kuvo_common::SocketAddr server);

}  // namespace kuvo_net::dns
