#pragma once
// The network exchange: a finished query goes byte for byte to the resolvers of the
// physical network (and, late, to the built-in fallbacks) over UDP from sockets kept
// out of the tunnel, TCP for truncated answers. The servers are raced in a staggered
// way: the preferred server at once, the others 400 ms later or as soon as the first
// fails, the fallbacks after 1.2 s or once every network server has finished; 4 s in
// all. A weak answer (SERVFAIL, REFUSED) is kept only as a last resort.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-net/dns/message.h"

namespace kuvo_net::dns {

using namespace std::chrono_literals;

struct NetworkTiming {
  static constexpr auto kStagger = 400ms;         // the other network servers
  static constexpr auto kFallbackAfter = 1200ms;  // the fallback servers
  static constexpr auto kDeadline = 4s;           // the whole exchange
  static constexpr auto kTcpLimit = 2s;           // the TCP step of one server
  // Retransmits of one server's query, counted from its first send.
  static constexpr std::chrono::milliseconds kResends[] = {400ms, 1000ms, 2000ms};
};

// One server's answer, and whether it is weak (kept only when nothing better comes).
struct ServerAnswer {
  Bytes message;
  bool weak = false;
};

// How one server is asked: exchange_with_server, or a stand-in in tests.
using ServerQueryFn = std::function<asio::awaitable<kuvo_common::EngineResult<ServerAnswer>>(
    kuvo_common::SocketAddr server, std::shared_ptr<const Bytes> query, bool strict)>;

class NetworkResolvers {
 public:
  NetworkResolvers(std::vector<kuvo_common::SocketAddr> servers,
                   std::vector<kuvo_common::SocketAddr> fallback,
                   std::shared_ptr<kuvo_common::runtime::Clock> clock, ServerQueryFn query_server = {});

  const std::vector<kuvo_common::SocketAddr>& servers() const { return servers_; }
  const std::vector<kuvo_common::SocketAddr>& fallback() const { return fallback_; }
  std::size_t preferred() const { return preferred_.load(std::memory_order_relaxed); }
  kuvo_common::runtime::Clock& clock() const { return *clock_; }

 private:
  friend asio::awaitable<kuvo_common::EngineResult<Bytes>> exchange_network(NetworkResolvers&, ByteView);
  friend class InFlightEntry;

  std::vector<kuvo_common::SocketAddr> servers_;
  std::vector<kuvo_common::SocketAddr> fallback_;
  std::shared_ptr<kuvo_common::runtime::Clock> clock_;
  ServerQueryFn query_server_;
  std::mutex in_flight_mutex_;
  std::vector<std::uint64_t> in_flight_;
  std::atomic<std::size_t> preferred_{0};
};

// The answer (with the caller's identifier, since the query goes out unchanged) or an
// error. Dropping the exchange stops its server tasks.
asio::awaitable<kuvo_common::EngineResult<Bytes>> exchange_network(NetworkResolvers& resolvers,
                                                                   ByteView query);

// Asks one server over UDP (resending at 0.4, 1 and 2 s), fetches a truncated answer
// again over TCP, and classes the answer. Runs until an answer is accepted; the caller
// bounds it.
asio::awaitable<kuvo_common::EngineResult<ServerAnswer>> exchange_with_server(
    kuvo_common::runtime::Clock& clock, kuvo_common::SocketAddr server, std::shared_ptr<const Bytes> query,
    bool strict);

}  // namespace kuvo_net::dns
