/*
 * Serves traffic totals over HTTP on a loopback port and times connections to nodes for ping
 * requests. start_stats checks the listen text, binds the socket itself and hands it to
 * stats_server, whose loop spawns a detached stats_connection for each accepted socket. That
 * coroutine reads one head, lets parse_stats_request choose the branch, writes one response and
 * shuts the socket down. For a ping, probe_all runs the probe_node tasks side by side over one
 * shared handshake and gathers their results in request order. Connections share the instance,
 * whose totals are atomics, and the clock behind the timeouts and the accept pause.
 */
#include "kuvo-engine/stats/stats_server.h"

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <expected>

#include "kuvo-common/asio_addr.h"
#include "kuvo-common/log.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-common/socket/open_socket.h"
#include "kuvo-common/target_host.h"
#include "kuvo-common/unicode_case.h"
#include "kuvo-engine/intake/node_names.h"
#include "kuvo-engine/stats/stats_request.h"
#include "kuvo-net/dns/resolver.h"

namespace kuvoengine::stats {

namespace rt = kuvo_common::runtime;
using asio::ip::tcp;

namespace {

constexpr kuvo_common::Logger kLog{"kuvoengine::stats"};
// The head's size is checked only between reads, so it can pass kHeadLimit by up to one chunk:
// 8192 bytes held plus 1024 more gives 9216.
constexpr std::size_t kReadChunk = 1024;
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The listen text's addresses: an IP literal (IPv6 in brackets) or "localhost".
std::vector<kuvo_common::SocketAddr> listen_addresses(std::string_view text) {
  // The last colon separates the port, so "[::1]:9090" gives the host "[::1]", which loses its
  // brackets below and parses as "::1".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto port = parse_probe_target(text);
  if (!port) return {};
  std::string_view host = text.substr(0, colon);
  if (host == "localhost")
    return {{*kuvo_common::IpAddr::parse("127.0.0.1"), port->port},
            {*kuvo_common::IpAddr::parse("::1"), port->port}};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto ip = kuvo_common::IpAddr::parse(host)) return {{*ip, port->port}};
  // Other names are not looked up. The empty list passes the loopback loop in start_stats and
  // makes listen_on fail with its initial message.
  return {};
}

asio::awaitable<void> write_http_status(tcp::socket& stream, std::string_view status, std::string_view body) {
  // The buffer only points at this string, so it has to stay in the coroutine frame until the
  // write completes.
  const std::string response = http_response(status, body);
  asio::error_code ec;
  co_await asio::async_write(stream, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
}

using ReadResult = std::pair<asio::error_code, std::size_t>;

// Error and byte count travel as one value, so with_timeout can wrap the read and its own empty
// result can mean the time ran out.
asio::awaitable<ReadResult> read_some(tcp::socket& stream, std::span<char> into) {
  asio::error_code ec;
  const std::size_t n = co_await stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
  co_return ReadResult{ec, n};
}

// The request head, or nothing when the peer went quiet, failed or ended first.
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& stream, rt::Clock& clock) {
  std::string head;
  head.reserve(512);
  std::array<char, kReadChunk> chunk;
  // The search covers the whole head, not just the new chunk, so a blank line split across two
  // reads is still found. An overlong head leaves the loop too and is parsed as it stands.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() <= kHeadLimit) {
    auto read = read_some(stream, chunk);
    // The limit starts anew with each read: it bounds the peer's silence, not the time for the
    // whole head.
    const auto outcome = co_await rt::with_timeout(clock, kHeadReadLimit, std::move(read));
    if (!outcome || outcome->first || outcome->second == 0) co_return std::nullopt;
    head.append(chunk.data(), outcome->second);
  }
  co_return head;
}

// Resolves the probe's host to its first address outside the fake range.
asio::awaitable<std::optional<kuvo_common::IpAddr>> probe_address(const std::string& host,
                                                                  const kuvo_core::Instance* instance) {
  std::vector<kuvo_common::IpAddr> answers;
  const kuvo_common::TargetHost target = kuvo_common::parse_target_host(host);
  // A literal address needs no resolver, but still goes through the fake-range filter below.
  if (const kuvo_common::IpAddr* ip = target.ip()) {
    answers.push_back(*ip);
  } else if (instance && instance->dns.resolver) {
    auto resolved = co_await kuvo_net::dns::resolve_host(*instance->dns.resolver, host);
    if (resolved) answers = std::move(*resolved);
  }
  for (const auto& ip : answers)
    if (!is_fake_range_address(ip)) co_return ip;
  co_return std::nullopt;
}

// Returns an errno value, with 0 for connected, because probe_node must tell ECONNREFUSED from
// other failures.
asio::awaitable<int> connect_socket(tcp::socket& socket, tcp::endpoint target) {
  asio::error_code ec;
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
}

asio::awaitable<std::vector<std::int64_t>> probe_all(
    std::vector<std::string> targets, const ProbeHandshakeFactory& handshakes,
    const std::shared_ptr<const kuvo_core::Instance>& instance, const std::optional<kuvo_tun::Uplink>& uplink,
    const std::shared_ptr<rt::Clock>& clock) {
  // Every slot starts at -1, so a missing handshake or a probe whose join yields nothing needs no
  // further handling.
  std::vector<std::int64_t> results(targets.size(), -1);
  auto handshake = handshakes ? handshakes() : nullptr;
  if (!handshake) co_return results;
  const auto executor = co_await asio::this_coro::executor;
  // All probes are spawned before the first join, so the wait is about that of the slowest one,
  // not the sum. Joining by index keeps each result at its target's position whatever order they
  // finish in.
  std::vector<rt::Task<std::int64_t>> probes;
  for (auto& target : targets)
    probes.push_back(rt::spawn(executor, probe_node(std::move(target), handshake, instance, uplink, clock)));
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto joined = co_await probes[i].join();
    if (joined) results[i] = *joined;
  }
  co_return results;
}

// Socket and settings are taken by value: the task is detached and may outlive the server
// coroutine that started it.
asio::awaitable<void> stats_connection(tcp::socket stream, StatsSettings settings) {
  const auto head = co_await read_head(stream, *settings.clock);
  if (!head) co_return;
  const auto request = parse_stats_request(kuvo_common::utf8_lossy(*head), settings.secret);
  if (std::holds_alternative<Unauthorized>(request)) {
    co_await write_http_status(stream, "401 Unauthorized", "{}");
  } else if (std::holds_alternative<BadRequest>(request)) {
    co_await write_http_status(stream, "400 Bad Request", "{}");
  } else if (std::holds_alternative<NotFound>(request)) {
    co_await write_http_status(stream, "404 Not Found", "{}");
  } else if (std::holds_alternative<WantConnections>(request)) {
    // The two counters are loaded separately and relaxed, so the pair need not belong to the same
    // instant.
    const auto& totals = *settings.instance->totals;
    co_await write_http_status(stream, "200 OK",
                               connections_body(totals.upload.load(std::memory_order_relaxed),
                                                totals.download.load(std::memory_order_relaxed)));
  } else {
    auto targets = std::get<WantPing>(request).targets;
    const auto results = co_await probe_all(std::move(targets), settings.handshakes, settings.instance,
                                            settings.uplink, settings.clock);
    co_await write_http_status(stream, "200 OK", ping_body(results));
  }
  asio::error_code ignored;
  // The peer may already have gone, so a failed shutdown is ignored.
  stream.shutdown(tcp::socket::shutdown_both, ignored);
}

// The first of `addresses` that binds, listening; else the error of the last one.
std::expected<tcp::acceptor, std::string> listen_on(const asio::any_io_executor& executor,
                                                    const std::vector<kuvo_common::SocketAddr>& addresses) {
  std::string last_error = "could not resolve to any address";
  for (const auto& address : addresses) {
    const auto endpoint = kuvo_common::to_endpoint<tcp>(address);
    tcp::acceptor acceptor(executor);
    asio::error_code ec = kuvo_common::open_socket(acceptor, endpoint.protocol());
    // Must precede the bind to have effect; it lets a restarted endpoint take the port while old
    // connections linger in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) return acceptor;
    last_error = kuvo_common::IoError::from_errno(ec.value()).text();
  }
  return std::unexpected(std::move(last_error));
}

asio::awaitable<void> stats_server(StatsSettings settings, tcp::acceptor acceptor) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // An aborted wait ends the loop, and the acceptor owned by this coroutine closes with it, so
    // new connections are refused.
    if (ec == asio::error::operation_aborted) co_return;
    // asio's own accept would leave the connection open across a helper's exec.
    tcp::socket stream(executor);
    if (!ec) ec = kuvo_common::accept_socket(acceptor, stream);
    // The queued connection vanished between the readiness signal and the accept; waiting again at
    // once is fine because nothing keeps the socket readable.
    if (ec == asio::error::would_block || ec == asio::error::connection_aborted) continue;
    if (ec) {
      // A connection that cannot be taken (no descriptor left, say) stays queued and
      // keeps the socket readable: retrying at once would spin until one is freed.
      co_await settings.clock->sleep_for(kAcceptRetryPause);
      continue;
    }
    // Connections already accepted finish even when the server is aborted.
    rt::spawn(executor, stats_connection(std::move(stream), settings)).detach();
  }
}

}  // namespace

void ProbeTiming::wrote(Instant at) {
  std::lock_guard lock(mutex_);
  // Only the first call counts; later writes of the same handshake must not move the start of the
  // round trip.
  if (!first_write_) first_write_ = at;
}

void ProbeTiming::read(Instant at) {
  std::lock_guard lock(mutex_);
  if (!first_read_) first_read_ = at;
}

std::int64_t ProbeTiming::round_trip_ms() const {
  std::lock_guard lock(mutex_);
  if (!first_write_ || !first_read_) return -1;
  if (*first_read_ <= *first_write_) return 0;
  // Fractions are cut off, not rounded: a write at 10.0 ms and a read at 42.9 ms give 32.
  return whole_ms(*first_read_ - *first_write_);
}

asio::awaitable<std::int64_t> probe_node(std::string target, std::shared_ptr<ProbeHandshake> handshake,
                                         std::shared_ptr<const kuvo_core::Instance> instance,
                                         std::optional<kuvo_tun::Uplink> uplink,
                                         std::shared_ptr<rt::Clock> clock) {
  const auto parsed = parse_probe_target(target);
  if (!parsed) co_return -1;
  const auto ip = co_await probe_address(parsed->host, instance.get());
  if (!ip) co_return -1;

  // Taken after the address is known, so a refusal's time leaves out name resolution.
  const auto start = clock->now();
  const kuvo_common::SocketAddr address{*ip, parsed->port};
  const auto endpoint = kuvo_common::to_endpoint<tcp>(address);
  tcp::socket socket(co_await asio::this_coro::executor);
  if (kuvo_common::open_socket(socket, endpoint.protocol())) co_return -1;
  // Out through the physical network, not the tunnel; a failed bind still probes.
  if (uplink) (void)kuvo_tun::bind_to_uplink(socket.native_handle(), uplink->name);

  auto connect = connect_socket(socket, endpoint);
  const auto connected = co_await rt::with_timeout(*clock, kProbeConnectLimit, std::move(connect));
  if (!connected) co_return -1;
  // A refusal is an answer from the far end, so it yields a time where other connect errors yield
  // -1.
  if (*connected == ECONNREFUSED) co_return whole_ms(clock->now() - start);
  if (*connected != 0) co_return -1;

  ProbeTiming timing;
  auto shake = handshake->run(socket, parsed->host, timing);
  (void)co_await rt::with_timeout(*clock, kProbeHandshakeLimit, std::move(shake));
  // The handshake's outcome is dropped on purpose: once the first read is recorded, a later
  // failure or timeout still leaves a valid time.
  co_return timing.round_trip_ms();
}

std::optional<rt::Task<void>> start_stats(const asio::any_io_executor& executor, StatsSettings settings) {
  if (settings.listen.empty()) return std::nullopt;
  // Must be filled before the settings move into the server task, where the clock is dereferenced
  // without a check.
  if (!settings.clock) settings.clock = std::make_shared<rt::SystemClock>();
  auto addresses = listen_addresses(settings.listen);
  for (const auto& address : addresses) {
    // The bearer secret travels in the clear: never serve it beyond this machine.
    if (!address.ip.is_loopback()) {
      kLog.warn("счётчики не поднялись на {}: {}", settings.listen, "адрес не на loopback");
      return std::nullopt;
    }
  }
  // Listening before the task starts: the endpoint answers as soon as the start or the
  // reload that made it has reported back, whenever the workers get to the task.
  auto acceptor = listen_on(rt::worker_executor(executor), addresses);
  if (!acceptor) {
    kLog.warn("счётчики не поднялись на {}: {}", settings.listen, acceptor.error());
    return rt::spawn(executor, []() -> asio::awaitable<void> { co_return; }());
  }
  kLog.debug("счётчики отдаются на {}", settings.listen);
  return rt::spawn(executor, stats_server(std::move(settings), std::move(*acceptor)));
}

}  // namespace kuvoengine::stats
