#pragma once
// The two dial steps a transport is handed: a TCP connect (through the socket protector)
// and what a TLS step gives back. The naive node and the CDN edge both dial this way.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/byte_stream.h"

namespace kuvo_transport {

// What the TLS step hands back: the stream to the peer, the protocol the peer chose by
// ALPN, and whether an earlier session was resumed.
struct TlsSession {
  std::unique_ptr<kuvo_common::runtime::ByteStream> stream;
  std::string alpn;
  bool resumed = false;
  bool via_cdn = false;  // the stream is a cdn channel: no TLS to the node at all
};

// Connects a TCP socket to the peer (through the socket protector).
using TcpConnect =
    std::function<asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>>(kuvo_common::SocketAddr)>;

}  // namespace kuvo_transport
