/*
 * Turns a flow's destination into a target and a position in the outbound list, or into a refusal.
 * decide_tcp_flow takes its steps in a fixed order: fake address to name, first bytes, owning
 * process, rules, node block list. Each step reads what earlier ones left in the TcpDecision. The
 * shared parts arrive as plain pointers in FlowRouting, so their owner must keep them alive across
 * the waits.
 */
#include "kuvo-core/flows/flow_decision.h"

#include <fmt/format.h>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/spawn_blocking.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-net/blocklist/node_block_list.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-net/router/sniff.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_core {

using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;
using kuvo_transport::OutboundKind;

std::string_view outbound_kind_name(OutboundKind kind) {
  switch (kind) {
    case OutboundKind::Direct: return "direct";
    case OutboundKind::Naive: return "naive";
    case OutboundKind::Hysteria2: return "hysteria2";
    case OutboundKind::Reject: return "reject";
  }
  // Reached only by a value outside the enumerators; it keeps the function from ending without a
  // result.
  return "reject";
}

std::string target_text(const TargetHost& host, std::uint16_t port) {
  return fmt::format("{}:{}", host.to_string(), port);
}

std::optional<FlowTarget> flow_target(const FlowRouting& routing, const SocketAddr& destination) {
  // IPv6 destinations never consult the store.
  if (routing.fake_ips == nullptr || !destination.ip.is_v4() || !routing.fake_ips->in_pool(destination.ip)) {
    return FlowTarget{TargetHost(destination.ip), false};
  }
  auto name = routing.fake_ips->lookup_fake_ip(destination.ip);
  // A pool address stands for no real host, so without its name there is nothing to connect to,
  // and the address itself must not be passed on.
  if (!name) return std::nullopt;
  return FlowTarget{TargetHost(std::move(*name)), true};
}

kuvo_net::RouteAction decide_route(const kuvo_net::Router& router, const kuvo_net::FlowMeta& meta) {
  return router.route(meta);
}

asio::awaitable<std::optional<kuvo_net::ProcessInfo>> find_flow_process(const FlowRouting& routing,
                                                                        kuvo_net::Network network,
                                                                        const SocketAddr& source) {
  if (routing.processes == nullptr) co_return std::nullopt;
  // The finder is shared by the instance, which outlives every flow's decision.
  auto scan = [finder = routing.processes, network, source] {
    // Runs on the blocking pool with its own copies of the network and source, so it does not lean
    // on the caller's references.
    return finder->lookup_flow_process(network, source);
  };
  co_return co_await kuvo_common::runtime::spawn_blocking(std::move(scan));
}

namespace {

// The first chunk, when the application sends one within the sniffing wait.
asio::awaitable<std::optional<kuvo_tun::Bytes>> first_chunk_within(kuvo_tun::TunTcpConn& conn,
                                                                   kuvo_common::runtime::Clock& clock) {
  // Running out of time is not a refusal: the flow goes on without a chunk and is routed by its
  // address.
  auto read = co_await kuvo_common::runtime::with_timeout(clock, kSniffWait, conn.read_chunk());
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

}  // namespace

asio::awaitable<std::expected<TcpDecision, TcpRefusal>> decide_tcp_flow(kuvo_tun::TunTcpConn& conn,
                                                                        const FlowRouting& routing,
                                                                        kuvo_common::runtime::Clock& clock) {
  const SocketAddr source = conn.src;
  const SocketAddr given = conn.dst;

  auto target = flow_target(routing, given);
  if (!target) {
    kInstanceLog.debug("подставной адрес {} без имени — отказ", given.ip.to_string());
    co_return std::unexpected(TcpRefusal::FakeWithoutName);
  }
  // Filled by position: the empty braces are the sniffed name, protocol, process and first chunk,
  // and 0 is the outbound. A field added in the middle of TcpDecision shifts these values.
  TcpDecision decision{std::move(target->host), given.port, target->from_fake, {}, {}, {}, {}, 0};

  // A name from the fake-address store makes sniffing needless, and such a flow is spared the wait
  // of up to 150 ms.
  if (decision.target.is_ip() && routing.sniffing) {
    decision.first_chunk = co_await first_chunk_within(conn, clock);
    if (decision.first_chunk) {
      kuvo_net::TcpSniff sniff = kuvo_net::sniff_tcp_payload(*decision.first_chunk);
      // The protocol is kept even when no name was found, since rules can match on it alone.
      decision.protocol = sniff.protocol;
      if (sniff.name) {
        kInstanceLog.trace("{} → {}: нюхом {}", source.to_string(), given.to_string(), *sniff.name);
        // The target has to be parsed before the next line moves the name away.
        decision.target = kuvo_common::parse_target_host(*sniff.name);
        decision.sniffed_name = std::move(sniff.name);
      }
    }
  }

  // Must come before the rules, which see the process through a pointer into `decision`; the
  // decision therefore stays in place until routing is done.
  decision.process = co_await find_flow_process(routing, kuvo_net::Network::Tcp, source);

  // With a sniffed name, the destination is the address and sniffed_domain the name. With a name
  // from the fake-address store, the destination is that name and sniffed_domain stays empty.
  kuvo_net::FlowMeta meta{
      .network = kuvo_net::Network::Tcp,
      .source = source,
      // Address rules keep seeing the real address once a name was sniffed.
      .destination = decision.sniffed_name ? TargetHost(given.ip) : decision.target,
      .port = given.port,
      .sniffed_domain = decision.sniffed_name,
      .process = decision.process ? &*decision.process : nullptr,
      .protocol = decision.protocol ? std::optional<std::string>(*decision.protocol) : std::nullopt,
  };
  const kuvo_net::RouteAction action = decide_route(*routing.router, meta);
  const std::string shown = target_text(decision.target, decision.port);
  // Any action other than Route is a refusal, so `outbound` is read only when it applies.
  if (action.kind != kuvo_net::RouteAction::Route) {
    kInstanceLog.debug("TCP {} → {}: отказ по правилам", source.to_string(), shown);
    co_return std::unexpected(TcpRefusal::ByRule);
  }
  decision.outbound = action.outbound;

  // at() throws on a position outside the list instead of reading past it.
  const auto kind = kuvo_transport::outbound_kind(routing.outbounds->at(action.outbound));
  // The list holds names and concerns nodes, so a target that is still an address and a flow on a
  // direct outbound both skip it. A null list blocks nothing.
  if (const std::string* name = decision.target.name();
      name && kind != OutboundKind::Direct && routing.blocked && routing.blocked->is_blocked_name(*name)) {
    kInstanceLog.debug("TCP {} → {}: в списке блокировки ноды, сброс", source.to_string(), shown);
    co_return std::unexpected(TcpRefusal::NodeBlocked);
  }
  co_return decision;
}

}  // namespace kuvo_core
