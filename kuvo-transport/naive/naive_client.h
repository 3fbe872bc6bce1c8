#pragma once
// The naive outbound's client: what setting up a connection to the node reads (the node,
// the TLS step, the cdn settings, the client-wide last-receive stamp, the random state,
// the set-up back-off), what a CONNECT request carries, and the connection pool.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/dial.h"
#include "kuvo-transport/naive/conn_activity.h"
#include "kuvo-transport/naive/naive_slot.h"
#include "kuvo-transport/naive/pool.h"
#include "kuvo-transport/naive_settings.h"

namespace kuvo_transport::naive {

// Runs the browser-like TLS handshake (ALPN "h2", "http/1.1") on a connected socket for a
// server name, counting the socket's bytes in the activity record; failures are "TLS: …".
using TlsConnect = std::function<asio::awaitable<kuvo_common::EngineResult<TlsSession>>(
    asio::ip::tcp::socket, std::string, std::shared_ptr<ConnActivity>)>;

class NaiveClient;
// Sets up one connection (`establish_connection`; tests put a fake in its place).
using ConnectionMaker =
    std::function<asio::awaitable<kuvo_common::EngineResult<NaiveConnection>>(NaiveClient*)>;
// Opens a cdn channel to the node through the CDN edge; its stream carries HTTP/2 to
// the node directly.
using CdnOpen = std::function<asio::awaitable<
    kuvo_common::EngineResult<std::unique_ptr<kuvo_common::runtime::ByteStream>>>(CdnChannelSettings)>;

// The set-up back-off: a pause after consecutive failures.
struct SetupBackoff {
  std::mutex mutex;
  std::optional<kuvo_common::runtime::Clock::Instant> deadline;
  std::uint32_t failures = 0;
};

class NaiveClient {
 public:
  // `clock` outlives the client.
  NaiveClient(const NaiveSettings& settings, asio::any_io_executor executor,
              kuvo_common::runtime::Clock* clock, TlsConnect tls, TcpConnect tcp = {},
              ConnectionMaker maker = {});

  const kuvo_common::SocketAddr& node() const { return node_; }
  const std::string& server_name() const { return server_name_; }
  const std::optional<CdnChannelSettings>& cdn() const { return cdn_; }
  const asio::any_io_executor& executor() const { return executor_; }
  kuvo_common::runtime::Clock& clock() const { return *clock_; }
  const TlsConnect& tls() const { return tls_; }
  const TcpConnect& tcp() const { return tcp_; }
  // Set by the engine's wiring when the outbound has cdn settings.
  void set_cdn_open(CdnOpen open) { cdn_open_ = std::move(open); }
  const CdnOpen& cdn_open() const { return cdn_open_; }

  const std::shared_ptr<std::atomic<Stamp>>& last_receive() const { return last_receive_; }
  std::atomic<std::uint64_t>& random_state() { return random_state_; }
  SetupBackoff& backoff() { return backoff_; }

  const std::string& authorization() const { return authorization_; }
  const UotSetting& uot() const { return uot_; }
  const ConnectionMaker& make_connection() const { return maker_; }
  NaivePool& pool() { return pool_; }

 private:
  kuvo_common::SocketAddr node_;
  std::string server_name_;
  std::optional<CdnChannelSettings> cdn_;
  asio::any_io_executor executor_;
  kuvo_common::runtime::Clock* clock_;
  TlsConnect tls_;
  TcpConnect tcp_;
  CdnOpen cdn_open_;
  std::shared_ptr<std::atomic<Stamp>> last_receive_ = std::make_shared<std::atomic<Stamp>>(0);
  std::atomic<std::uint64_t> random_state_;
  SetupBackoff backoff_;
  std::string authorization_;
  UotSetting uot_;
  ConnectionMaker maker_;
  NaivePool pool_{*this};  // last: it reads the clock when made
};

}  // namespace kuvo_transport::naive
