/*
 * Carries a tunnel connection from its first bytes to the relay. tcp_flow_task holds the
 * connection, the instance and the clock in its own frame, and the coroutines below borrow them by
 * reference, so they must finish before it does. tcp_flow runs in a fixed order: decide, build a
 * connect plan, connect, send the bytes held back by sniffing, then hand over to relay_tcp. Once a
 * step before the relay fails, it closes the connection and stops.
 */
#include "kuvo-core/flows/tcp_flow.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/big_endian.h"
#include "kuvo-common/dns_port.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-core/flows/flow_decision.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/tcp_relay.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-transport/direct_race.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_core {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoErrorKind;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_transport::OutboundKind;
using kuvo_transport::ProxyStream;

// An error that carries no I/O error, or one of another kind, gives false, and tcp_flow then logs
// it as a warning instead of a debug line.
bool is_broken_connection(const EngineError& error) {
  const auto* io = error.io_error();
  if (io == nullptr) return false;
  switch (io->kind()) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof: return true;
    default: return false;
  }
}

// `input` outlives each round, because chunks need not match message boundaries: one may hold part
// of a query or several. Queries are answered strictly one after another, so answers leave in the
// order the queries came.
asio::awaitable<void> dns_over_tcp(kuvo_tun::TunTcpConn& conn, const Instance& instance) {
  const FlowRouting routing = flow_routing(instance);
  // Looked up once, since all queries on this connection share one source.
  const std::optional<kuvo_net::ProcessInfo> process =
      co_await find_flow_process(routing, kuvo_net::Network::Tcp, conn.src);
  std::vector<std::uint8_t> input;
  for (;;) {
    while (input.size() < 2) {
      auto chunk = co_await conn.read_chunk();
      if (!chunk) co_return;
      input.insert(input.end(), chunk->begin(), chunk->end());
    }
    const std::size_t length = kuvo_common::load_u16(input.data());
    // Checked before waiting for the body, so an oversized declared length is never collected.
    // 4096 still passes, 4097 does not.
    if (length == 0 || length > kDnsTcpMaxQuery) {
      kInstanceLog.debug("DNS по TCP: длина {} — рвём соединение", length);
      co_await conn.close_conn();
      co_return;
    }
    while (input.size() < length + 2) {
      auto chunk = co_await conn.read_chunk();
      if (!chunk) co_return;
      input.insert(input.end(), chunk->begin(), chunk->end());
    }
    // The query is copied out before its bytes are erased. With a length of 30 and 40 bytes
    // buffered, bytes 2 to 31 are the query, 32 bytes go, and the 8 left begin the next one.
    const std::vector<std::uint8_t> query(input.begin() + 2,
                                          input.begin() + static_cast<std::ptrdiff_t>(length + 2));
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length + 2));

    if (!instance.dns.resolver) co_return;
    auto answer = co_await kuvo_net::dns::handle_dns_query(*instance.dns.resolver, query, std::nullopt,
                                                           process ? &*process : nullptr);
    if (!answer) {
      kInstanceLog.debug("DNS по TCP: {}", answer.error());
      co_return;
    }
    // The prefix has 16 bits: 65535 is the largest size it can state, and 65536 would be sent as
    // 0.
    if (answer->size() >= kDnsTcpAnswerLimit) co_return;
    kuvo_tun::TcpChunk framed;
    framed.reserve(answer->size() + 2);
    // High byte first: a 300-byte answer gets the prefix 1, 44.
    framed.push_back(static_cast<std::uint8_t>(answer->size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(answer->size()));
    framed.insert(framed.end(), answer->begin(), answer->end());
    if (!co_await conn.write_chunk(std::move(framed))) co_return;
  }
}

namespace {

std::vector<SocketAddr> flow_sockaddrs(const std::vector<IpAddr>& addresses, std::uint16_t port) {
  std::vector<SocketAddr> out;
  out.reserve(addresses.size());
  for (const IpAddr& ip : addresses) out.push_back(SocketAddr{ip, port});
  return out;
}

// The resolver as the race's candidate lookup; the instance outlives the flow.
kuvo_transport::CandidateLookup candidate_lookup(const Instance& instance) {
  // Without a resolver the race gets an empty lookup.
  if (!instance.dns.resolver) return {};
  kuvo_net::dns::DnsResolver* resolver = instance.dns.resolver.get();
  return [resolver](std::string_view name) { return kuvo_net::dns::resolve_host(*resolver, name); };
}

// An optional of the connect result: the kit's select wants a default-constructible value.
asio::awaitable<std::optional<EngineResult<ProxyStream>>> connect_outbound(
    const Instance& instance, const TcpDecision& decision, std::optional<kuvo_transport::DirectRacePlan> plan,
    rt::Clock& clock) {
  // Only direct flows get a plan. Other outbounds, and a direct name that resolved to no
  // addresses, connect by the decision's target instead.
  if (plan)
    co_return co_await kuvo_transport::connect_direct_race(std::move(*plan), candidate_lookup(instance),
                                                           clock);
  co_return co_await kuvo_transport::connect_tcp(std::nullopt, instance.outbounds.at(decision.outbound),
                                                 decision.target, decision.port, clock);
}

}  // namespace

asio::awaitable<void> tcp_flow(kuvo_tun::TunTcpConn& conn, const Instance& instance, rt::Clock& clock) {
  const FlowRouting routing = flow_routing(instance);
  auto decided = co_await decide_tcp_flow(conn, routing, clock);
  if (!decided) {
    co_await conn.close_conn();
    co_return;
  }
  TcpDecision& decision = *decided;
  const OutboundKind kind = kuvo_transport::outbound_kind(instance.outbounds.at(decision.outbound));
  const std::string_view kind_name = outbound_kind_name(kind);

  // The connect plan: a direct flow with an address races it against its candidates.
  std::optional<kuvo_transport::DirectRacePlan> plan;
  // Here conn.dst is a real address and leads the race, with the sniffed name passed along. In the
  // other branch it is a fake one that cannot be dialled, so the name has to be resolved first.
  if (kind == OutboundKind::Direct && !decision.from_fake) {
    plan = kuvo_transport::DirectRacePlan{conn.dst, {}, decision.sniffed_name, decision.port};
  } else if (kind == OutboundKind::Direct) {
    // name() gives a pointer, so this relies on a fake-address decision having a name as its
    // target.
    const std::string name = *decision.target.name();
    if (!instance.dns.resolver) {
      co_await conn.close_conn();
      co_return;
    }
    auto addresses = co_await kuvo_net::dns::resolve_host(*instance.dns.resolver, name);
    if (!addresses) {
      kInstanceLog.debug("{}: имя не разрешилось: {}", name, addresses.error());
      co_await conn.close_conn();
      co_return;
    }
    if (!addresses->empty()) {
      // The first address leads and the rest become candidates: A, B, C gives A with B and C. No
      // name is passed, as it has already been resolved.
      std::vector<SocketAddr> all = flow_sockaddrs(*addresses, decision.port);
      const SocketAddr primary = all.front();
      all.erase(all.begin());
      plan = kuvo_transport::DirectRacePlan{primary, std::move(all), std::nullopt, decision.port};
    }
  }

  const std::string target = target_text(decision.target, decision.port);
  kInstanceLog.debug("TCP {} → {} через {}", conn.src.to_string(), target, kind_name);

  auto connected = co_await connect_outbound(instance, decision, std::move(plan), clock);
  // The first star opens the optional, which connect_outbound fills on both paths; the test is on
  // the result inside.
  if (!*connected) {
    const EngineError& error = connected->error();
    if (is_broken_connection(error)) {
      kInstanceLog.debug("{} через {}: обрыв: {}", target, kind_name, error);
    } else {
      kInstanceLog.warn("{} через {}: {}", target, kind_name, error);
    }
    co_await conn.close_conn();
    co_return;
  }
  // A reference into `connected`, which must therefore stay alive until the relay returns.
  ProxyStream& stream = **connected;

  // What sniffing held back goes first, and is not counted.
  if (decision.first_chunk) {
    // Must complete before the relay starts, or later application bytes could overtake these.
    auto sent = co_await kuvo_transport::stream_write_all(stream, *decision.first_chunk);
    if (!sent) {
      co_await conn.close_conn();
      co_return;
    }
  }

  ProxyRelayStream relay_stream(stream);
  // The relay keeps a reference to this and raw pointers to the instance's totals and block list,
  // so both must outlast it.
  const RelayFlow flow{conn.src, decision.target, decision.port, instance.totals.get(),
                       instance.dns.blocked.get()};
  co_await relay_tcp(conn, relay_stream, flow, clock);
}

asio::awaitable<void> tcp_flow_task(kuvo_tun::TunTcpConn conn, std::shared_ptr<const Instance> instance,
                                    std::shared_ptr<rt::Clock> clock) {
  // DNS connections return here and are not reset by a network change.
  if (conn.dst.port == kuvo_common::kDnsPort) {
    co_await dns_over_tcp(conn, *instance);
    co_return;
  }
  // Subscribed before the flow starts, so that the watch covers the decision and the connect as
  // well as the relay.
  auto changes = instance->network_changed->subscribe();
  auto won = co_await rt::select(tcp_flow(conn, *instance, *clock), changes.changed());
  // Index 1 is the network change. At index 0 tcp_flow ended by itself, and nothing is left to
  // close here.
  if (won.index() == 1) {
    kInstanceLog.debug("TCP {} → {}: сеть сменилась — сброс", conn.src.to_string(), conn.dst.to_string());
    co_await conn.close_conn();
  }
}

}  // namespace kuvo_core
