/*
 * Races one query across several servers and returns the first answer that is not weak.
 * exchange_network spawns one server_task per server, each task that ends sends a TaskReport into
 * a channel, and a single loop takes turns between reports and timer points. A good answer ends
 * the race at once, while weak answers and errors are only remembered. Leaving the coroutine drops
 * the task handles and removes the query's fingerprint. Exchanges share the fingerprint list under
 * its mutex, the atomic preferred index and the second of the last loop warning.
 */
#include "kuvo-net/dns/network_exchange.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <optional>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-common/socket/open_socket.h"
#include "kuvo-net/dns/failure_log.h"
#include "kuvo-net/dns/fingerprint.h"
#include "kuvo-net/dns/socket_util.h"
#include "kuvo-net/dns/tcp_fetch.h"
#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::SocketAddr;
using kuvo_common::runtime::Clock;
namespace rt = kuvo_common::runtime;

namespace {

constexpr std::size_t kReceiveBuffer = 4096;

// Wall-clock second of the last loop warning (one a second at most).
std::atomic<std::int64_t> g_loop_warning_second{-1};

std::int64_t wall_second(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// The exact socket address of the server: family, address, port, and for IPv6 the
// flow information and scope as well.
bool same_source(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& server) {
  if (from.protocol() != server.protocol() || from.port() != server.port()) return false;
  if (from.address() != server.address()) return false;
  if (from.address().is_v6()) {
    // The asio endpoint gives no access to the flow information, so the raw addresses are copied
    // out. The protocol check above ensures that both really are IPv6 addresses of this size.
    sockaddr_in6 a{}, b{};
    std::memcpy(&a, from.data(), sizeof a);
    std::memcpy(&b, server.data(), sizeof b);
    return a.sin6_flowinfo == b.sin6_flowinfo && a.sin6_scope_id == b.sin6_scope_id;
  }
  return true;
}

// The answer needs a full header, as response_code reads byte 3 unchecked. Strict mode also
// demands an address: an NXDOMAIN or an empty NOERROR settles the query when it comes from a
// network server, but is weak from a fallback.
bool weak_answer(ByteView answer, bool strict) {
  const std::uint8_t rcode = response_code(answer);
  if (rcode == kRcodeServFail || rcode == kRcodeRefused) return true;
  if (!strict) return false;
  const auto summary = parse_dns_answer(answer);
  return !summary || summary->addresses.empty();
}

// One finished server task, as the exchange collects it.
struct TaskReport {
  bool fallback = false;
  std::size_t order = 0;                             // network tasks: 0 for the first asked
  std::size_t server_index = 0;                      // network tasks: index into `servers`
  std::optional<EngineResult<ServerAnswer>> result;  // none: the task failed internally
};

// The arguments are held by value so that the coroutine frame owns them. The default query
// function passes on a plain reference to its clock, which stays valid because the copy of that
// function lives in this frame.
asio::awaitable<void> server_task(ServerQueryFn query_server, std::shared_ptr<Clock> clock, SocketAddr server,
                                  std::shared_ptr<const Bytes> query, TaskReport report,
                                  rt::Sender<TaskReport> reports) {
  if (report.fallback) {
    failure_log_limit().write(*clock, fmt::format(text::kAskingFallbackFmt, server.to_string()));
  }
  // A throw leaves the result empty, yet the report is still sent: the exchange counts reports to
  // learn when all servers are done.
  try {
    // The fallback flag doubles as the strict flag, so fallbacks are held to the harder test in
    // weak_answer.
    report.result = co_await query_server(server, query, report.fallback);
  } catch (const std::exception&) {
    // Passed over by the exchange; a stopped task's report is never read.
  }
  (void)reports.try_send(std::move(report));
}

// An empty optional means the datagram was handed to the system; it says nothing about delivery.
asio::awaitable<std::optional<EngineError>> send_query(asio::ip::udp::socket& socket, const Bytes& query,
                                                       const asio::ip::udp::endpoint& target) {
  asio::error_code ec;
  co_await socket.async_send_to(asio::buffer(query), target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_engine_error(ec);
  co_return std::nullopt;
}

// Waits without taking any data, so losing a race against a timer costs no datagram. With no error
// redirect, a failed wait throws instead of returning a value.
asio::awaitable<void> wait_readable(asio::ip::udp::socket& socket) {
  co_await socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

asio::awaitable<EngineResult<Bytes>> fetch_direct(SocketAddr server, std::shared_ptr<const Bytes> query,
                                                  std::uint16_t id) {
  // Checked before connecting, so that a query too long for TCP opens no connection.
  if (query->size() > kMaxTcpQuery)
    co_return std::unexpected(EngineError::protocol(text::kQueryTooLongForTcp));
  auto stream = co_await connect_resolver_tcp(server);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await fetch_over_stream(**stream, *query, id);
}

}  // namespace

// The query's fingerprint in `in_flight` for as long as the exchange runs.
class InFlightEntry {
 public:
  // Adds nothing itself: the caller has already inserted the fingerprint, under the same lock as
  // its duplicate check. The resolvers must outlive this entry.
  InFlightEntry(NetworkResolvers& r, std::uint64_t fp) : r_(r), fp_(fp) {}
  ~InFlightEntry() {
    std::lock_guard lock(r_.in_flight_mutex_);
    // Duplicates are refused on entry, so there is at most one such value and erasing the first
    // match is enough.
    auto it = std::find(r_.in_flight_.begin(), r_.in_flight_.end(), fp_);
    if (it != r_.in_flight_.end()) r_.in_flight_.erase(it);
  }
  InFlightEntry(const InFlightEntry&) = delete;
  InFlightEntry& operator=(const InFlightEntry&) = delete;

 private:
  NetworkResolvers& r_;
  std::uint64_t fp_;
};

NetworkResolvers::NetworkResolvers(std::vector<SocketAddr> servers, std::vector<SocketAddr> fallback,
                                   std::shared_ptr<Clock> clock, ServerQueryFn query_server)
    : servers_(std::move(servers)),
      fallback_(std::move(fallback)),
      clock_(std::move(clock)),
      query_server_(std::move(query_server)) {
  // The parameter has been moved from by now, so the clock is copied from the member. The lambda
  // owns that copy and does not refer to this object.
  if (!query_server_) {
    query_server_ = [clock = clock_](SocketAddr server, std::shared_ptr<const Bytes> query, bool strict) {
      return exchange_with_server(*clock, server, std::move(query), strict);
    };
  }
}

asio::awaitable<EngineResult<Bytes>> exchange_network(NetworkResolvers& r, ByteView query) {
  if (query.size() < kHeaderLen) co_return std::unexpected(EngineError::protocol(text::kQueryTooShort));
  if (r.servers_.empty() && r.fallback_.empty()) {
    co_return std::unexpected(EngineError::resolve(text::kNoNetworkResolver));
  }
  Clock& clock = *r.clock_;

  const std::uint64_t fp = query_fingerprint(query);
  {
    // Search and insertion share one lock, so two exchanges with the same bytes cannot both pass.
    // The fingerprint covers the identifier too: the same question under another identifier is a
    // separate entry.
    std::lock_guard lock(r.in_flight_mutex_);
    if (std::find(r.in_flight_.begin(), r.in_flight_.end(), fp) != r.in_flight_.end()) {
      const std::int64_t second = wall_second(clock);
      // The exchange returns the previous value, so of several loops caught in one second only the
      // one that changes the stored second logs.
      if (g_loop_warning_second.exchange(second, std::memory_order_relaxed) != second) {
        kTransportLog.warn("{}", text::kLoopWarning);
      }
      co_return std::unexpected(EngineError::resolve(text::kOwnQueryLooped));
    }
    r.in_flight_.push_back(fp);
  }
  // Nothing suspends between the insertion and this guard, so from here on a return, an exception
  // or a dropped coroutine removes the fingerprint.
  InFlightEntry in_flight(r, fp);

  // The caller's view is copied once, and the tasks share ownership of that copy.
  const auto shared_query = std::make_shared<const Bytes>(query.begin(), query.end());
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t n = r.servers_.size();
  const std::size_t nf = r.fallback_.size();
  // Room for one report from each server, since a task sends just one.
  auto [reports_tx, reports_rx] = rt::channel<TaskReport>(n + nf);
  // Dropped on every way out of this coroutine, which stops the tasks still running.
  std::vector<rt::Task<void>> tasks;
  tasks.reserve(n + nf);

  // Zero servers must be caught first, as the modulo would divide by zero.
  const std::size_t first = n == 0 ? 0 : r.preferred_.load(std::memory_order_relaxed) % n;
  std::size_t next_order = 0;
  auto start_network = [&] {
    // Walks the list in a circle from the preferred server: with three servers and first at 2,
    // they are asked in the order 2, 0, 1.
    const std::size_t index = (next_order + first) % n;
    TaskReport report{false, next_order, index, std::nullopt};
    tasks.push_back(rt::spawn(executor, server_task(r.query_server_, r.clock_, r.servers_[index],
                                                    shared_query, report, reports_tx)));
    ++next_order;
  };
  bool fallbacks_started = false;
  // Fallbacks start all together. Their order and index are mere placeholders, so the loop below
  // tests the fallback flag before it uses either.
  auto start_fallbacks = [&] {
    for (const SocketAddr& server : r.fallback_) {
      tasks.push_back(rt::spawn(executor, server_task(r.query_server_, r.clock_, server, shared_query,
                                                      TaskReport{true, 0, 0, std::nullopt}, reports_tx)));
    }
    fallbacks_started = true;
  };

  // All points are fixed from one start time, so a late wake-up does not push back those that
  // follow.
  const Clock::Instant t0 = clock.now();
  const Clock::Instant network_at = t0 + NetworkTiming::kStagger;
  const Clock::Instant fallback_at = t0 + NetworkTiming::kFallbackAfter;
  const Clock::Instant deadline = t0 + NetworkTiming::kDeadline;
  // A signal makes a group due before its time. With no network server the fallbacks would
  // otherwise sit out the 1.2 s for nothing.
  bool network_signal = n < 2;
  bool fallback_signal = n == 0;
  if (n > 0) start_network();

  std::size_t network_done = 0, done = 0;
  std::optional<Bytes> candidate;
  std::optional<EngineError> last_error;
  for (;;) {
    const Clock::Instant now = clock.now();
    if (next_order < n && (network_signal || now >= network_at)) {
      while (next_order < n) start_network();
    }
    if (!fallbacks_started && nf > 0 && (fallback_signal || now >= fallback_at)) start_fallbacks();
    // Servers not yet started count too, so the race cannot end before they have been asked. With
    // two network servers and one fallback, two failures give 2 of 3, and the signal set by the
    // second one starts the fallback on the next turn.
    if (done == n + nf) break;
    if (now >= deadline) co_return std::unexpected(EngineError::timeout(text::kNetworkTimeout));

    // Sleeps until the nearest point that can still start something. With two slow servers and a
    // fallback, the wake-ups come at 400 ms, 1.2 s and 4 s.
    Clock::Instant wake = deadline;
    if (next_order < n) wake = std::min(wake, network_at);
    if (!fallbacks_started && nf > 0) wake = std::min(wake, fallback_at);
    auto won = co_await rt::select(reports_rx.recv(), clock.sleep_until(wake));
    if (won.index() == 1) continue;
    std::optional<TaskReport> report = std::move(std::get<0>(won));
    if (!report) break;  // cannot happen while the exchange holds a sender
    ++done;

    auto& result = report->result;
    if (!report->fallback) {
      // Weak answers and internal failures count as finished too, so the fallbacks come in once no
      // network server is left to wait for.
      if (++network_done == n) fallback_signal = true;
      // Only the first server's report matters here: a report with a higher order means the others
      // have been started already.
      if (report->order == 0 && result && (!*result || (*result)->weak)) network_signal = true;
    }
    if (!result) continue;
    if (!*result) {
      failure_log_limit().write(
          clock, fmt::format(text::kServerFailedFmt, kuvo_common::fmt_engine_error(result->error())));
      last_error = std::move(result->error());
      continue;
    }
    // A later weak answer replaces an earlier one, and the race goes on.
    if ((*result)->weak) {
      candidate = std::move((*result)->message);
      continue;
    }
    // A fallback's report carries index 0 as a filler, and storing it would wrongly make the first
    // network server the preferred one.
    if (!report->fallback) r.preferred_.store(report->server_index, std::memory_order_relaxed);
    co_return std::move((*result)->message);
  }
  // Reached once all servers have reported without a good answer. A weak answer is still a real
  // reply and so beats an error; the general error remains for tasks that all failed internally.
  if (candidate) co_return std::move(*candidate);
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(EngineError::resolve(text::kResolversFailed));
}

asio::awaitable<EngineResult<ServerAnswer>> exchange_with_server(Clock& clock, SocketAddr server,
                                                                 std::shared_ptr<const Bytes> query,
                                                                 bool strict) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::ip::udp::endpoint target = udp_endpoint(server);
  asio::ip::udp::socket socket(executor);
  asio::error_code ec = kuvo_common::open_socket(socket, target.protocol());
  // Port 0 lets the system pick a free source port.
  if (!ec) socket.bind(asio::ip::udp::endpoint(target.protocol(), 0), ec);
  if (ec) co_return std::unexpected(io_engine_error(ec));
  // Must come before the first send, or the query could be routed into the tunnel.
  if (auto refused = protect_unless_loopback(socket.native_handle(), server))
    co_return std::unexpected(*refused);
  // Makes receive_from report would_block on an empty queue instead of holding up the thread; the
  // loop below relies on that to know when to wait.
  socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(io_engine_error(ec));

  const std::uint16_t id = message_id(*query);
  if (auto failed = co_await send_query(socket, *query, target)) co_return std::unexpected(*failed);
  const Clock::Instant first_send = clock.now();
  std::size_t resends = 0;

  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  Bytes answer;
  for (;;) {
    // Take every datagram already queued; only the server's reply to this query counts.
    asio::ip::udp::endpoint from;
    const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (!ec) {
      if (n >= kHeaderLen && same_source(from, target) && message_id(ByteView(buffer.data(), n)) == id) {
        answer.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
      continue;
    }
    // Only an empty queue leads on to the wait; another receive error ends the attempt with this
    // server.
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return std::unexpected(io_engine_error(ec));

    // Resend times count from the first send, so unrelated datagrams that wake the loop do not
    // restart the interval. After the third resend, at 2 s, the loop just waits for data.
    if (resends < std::size(NetworkTiming::kResends)) {
      auto won = co_await rt::select(wait_readable(socket),
                                     clock.sleep_until(first_send + NetworkTiming::kResends[resends]));
      if (won.index() == 1) {
        ++resends;
        if (auto failed = co_await send_query(socket, *query, target)) co_return std::unexpected(*failed);
      }
    } else {
      co_await wait_readable(socket);
    }
  }

  // If the TCP fetch fails or times out, the truncated UDP answer is kept and returned, since it
  // may still be of use to the caller.
  if (is_truncated(answer)) {
    auto fetched =
        co_await rt::with_timeout(clock, NetworkTiming::kTcpLimit, fetch_direct(server, query, id));
    EngineResult<Bytes> tcp =
        fetched ? std::move(*fetched)
                : EngineResult<Bytes>(std::unexpected(EngineError::timeout(text::kNetworkTcpTimeout)));
    if (tcp) {
      answer = std::move(*tcp);
    } else {
      kTransportLog.info(text::kServerTcpFailedFmt, server.to_string(),
                         kuvo_common::fmt_engine_error(tcp.error()));
    }
  }
  // Classed before the next line moves the answer away, and after the TCP step, so that the flag
  // describes the message actually returned.
  const bool weak = weak_answer(answer, strict);
  co_return ServerAnswer{std::move(answer), weak};
}

}  // namespace kuvo_net::dns
