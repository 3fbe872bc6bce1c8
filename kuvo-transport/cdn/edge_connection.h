#pragma once
// The HTTP/2 connection to the CDN edge under the site's name, and the cdn channel
// opened over it: the stream the naive connection runs on, with the pump, the
// uploader and the downloader running behind it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/cdn/cdn_settings.h"
#include "kuvo-transport/cdn/edge_exchange.h"
#include "kuvo-transport/dial.h"
#include "kuvo-transport/h2/h2_connection.h"

namespace kuvo_transport::cdn {

// The browser-like TLS handshake to the edge as `host`: ALPN "h2" alone, application
// settings for "h2", verification against the program's roots with the name `host`,
// resumption on, no pin. The engine's wiring supplies it (the TLS library sits beside
// this one); failures are "TLS: …".
using EdgeTlsConnect =
    std::function<asio::awaitable<kuvo_common::EngineResult<TlsSession>>(asio::ip::tcp::socket, std::string)>;

struct EdgeDialer {
  TcpConnect tcp;  // through the socket protector
  EdgeTlsConnect tls;
  asio::any_io_executor executor;
  kuvo_common::runtime::Clock* clock = nullptr;  // outlives every channel
};

// TCP to the edge's address on 443, TLS, HTTP/2; the connection's driver runs on its own.
asio::awaitable<kuvo_common::EngineResult<std::shared_ptr<EdgeSender>>> connect_cdn_edge(
    CdnChannelSettings settings, EdgeDialer dialer);

// Drives one edge connection until it ends; a failure is logged.
asio::awaitable<void> edge_conn_driver(H2Connection connection);

// Requests over one HTTP/2 connection.
std::shared_ptr<EdgeSender> h2_edge_sender(H2RequestSender sender);

// Connects to the edge, agrees the keys with the node and starts the channel's tasks;
// the stream is the channel. Its tasks end when the stream is dropped.
asio::awaitable<kuvo_common::EngineResult<std::unique_ptr<kuvo_common::runtime::ByteStream>>>
open_cdn_channel(CdnChannelSettings settings, EdgeDialer dialer);

}  // namespace kuvo_transport::cdn
