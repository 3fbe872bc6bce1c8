/*
 * Carries one UDP session of the tunnel from its first datagram to its end. Port 53 goes to the
 * DNS session; other sessions pass through target lookup, process lookup, sniffing of the first
 * datagram and the routing decision, in that order. A numeric target through an outbound other
 * than Direct uses an association shared through the instance's table, while the rest open one of
 * their own and run a sending and a receiving loop side by side. Relays add to the instance's
 * traffic totals, and the whole body is raced against a change of network.
 */
#include "kuvo-core/flows/udp_flow.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/dns_port.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-core/flows/flow_decision.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/tun_dns.h"
#include "kuvo-core/flows/udp_assoc.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-net/router/sniff.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_core {

namespace rt = kuvo_common::runtime;
using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;
using kuvo_transport::OutboundKind;
using kuvo_transport::UdpAssociation;

namespace {

// Datagrams of the session to the association, one at a time; stops at the session's
// end or a failed send.
asio::awaitable<void> outward(UdpAssociation& association, kuvo_tun::TunUdpSession& session,
                              const TargetHost& target, std::uint16_t port, kuvo_tun::Bytes first,
                              TrafficTotals& totals) {
  // The caller already took this datagram off the channel to sniff it, so it has to be sent before
  // the channel is read again, or the application's opening datagram would be lost.
  std::optional<kuvo_tun::Bytes> datagram = std::move(first);
  while (datagram) {
    auto sent = co_await kuvo_transport::udp_send_to(association, target, port, *datagram);
    if (!sent) co_return;
    // Counted only after a successful send. Relaxed order is enough, since nothing else is
    // published through the counter.
    totals.upload.fetch_add(datagram->size(), std::memory_order_relaxed);
    datagram = co_await session.datagrams.recv();
  }
}

// Replies to the application, always from the address it sent to; stops at a failed
// receive or a closed reply channel. A full channel loses one reply.
asio::awaitable<void> back(UdpAssociation& association, kuvo_tun::TunUdpSession& session,
                           TrafficTotals& totals) {
  UdpReplyBuffer reply_buffer;
  const std::span<std::uint8_t> buffer = reply_buffer.bytes();
  for (;;) {
    auto received = co_await kuvo_transport::udp_recv_from(association, buffer);
    if (!received) co_return;
    // Counted before delivery, so a reply lost to a full channel still shows in the total.
    totals.download.fetch_add(received->size, std::memory_order_relaxed);
    // The buffer is overwritten by the next receive, so each reply leaves in a copy cut to the
    // received size.
    kuvo_tun::Bytes reply(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received->size));
    if (!kuvo_tun::send_udp_reply(session.reply, session.dst, std::move(reply))) co_return;
  }
}

// The session's datagrams through the association its socket shares with its other
// sessions through this outbound; replies are the association's pump's business.
asio::awaitable<void> shared_relay(kuvo_tun::TunUdpSession& session, const Instance& instance,
                                   const kuvo_transport::OutboundHandler& outbound, std::size_t index,
                                   SocketAddr target, kuvo_tun::Bytes first) {
  // The reply channel and the totals are handed over here because this coroutine never receives;
  // its own loop counts only the upload side.
  auto acquired = co_await instance.udp_assocs->acquire(session.src, outbound, index, TargetHost(target.ip),
                                                        target.port, session.reply, instance.totals);
  if (!acquired) co_return;
  // Holding the shared pointer for the length of the loop keeps the association alive while this
  // session can still send on it.
  const std::shared_ptr<SharedUdpAssoc> association = std::move(*acquired);
  std::optional<kuvo_tun::Bytes> datagram = std::move(first);
  while (datagram) {
    auto sent = co_await send_shared_udp(*association, target, *datagram);
    if (!sent) co_return;
    instance.totals->upload.fetch_add(datagram->size(), std::memory_order_relaxed);
    datagram = co_await session.datagrams.recv();
  }
}

// Works on references, so the session and instance must outlive the coroutine; udp_flow holds both
// in its frame. A routing refusal or an unsuitable outbound answers with a refusal, while other
// early exits just end the session.
asio::awaitable<void> udp_flow_body(kuvo_tun::TunUdpSession& session, const Instance& instance) {
  const FlowRouting routing = flow_routing(instance);
  auto flow_target_found = flow_target(routing, session.dst);
  if (!flow_target_found) co_return;
  TargetHost target = std::move(flow_target_found->host);
  const std::uint16_t port = session.dst.port;

  // The routing input below points into this optional, so it must stay in scope until the decision
  // is made.
  const std::optional<kuvo_net::ProcessInfo> process =
      co_await find_flow_process(routing, kuvo_net::Network::Udp, session.src);
  // Routing waits for data because a rule may look at the sniffed protocol. A session that closes
  // without sending ends here undecided.
  std::optional<kuvo_tun::Bytes> first = co_await session.datagrams.recv();
  if (!first) co_return;
  const std::optional<std::string_view> protocol = kuvo_net::sniff_udp_datagram(*first);

  const kuvo_net::FlowMeta meta{
      .network = kuvo_net::Network::Udp,
      .source = session.src,
      .destination = target,
      .port = port,
      .process = process ? &*process : nullptr,
      .protocol = protocol ? std::optional<std::string>(*protocol) : std::nullopt,
  };
  const kuvo_net::RouteAction action = decide_route(*routing.router, meta);
  const std::string shown = target_text(target, port);
  if (action.kind != kuvo_net::RouteAction::Route) {
    // Text for the log alone: a sniffed name x prints as Some("x"), no match as None.
    const std::string sniffed = protocol ? fmt::format("Some(\"{}\")", *protocol) : std::string("None");
    kInstanceLog.debug("UDP {} → {}: отказ по правилам ({})", session.src.to_string(), shown, sniffed);
    kuvo_tun::send_udp_refusal(session.reply);
    co_return;
  }
  const kuvo_transport::OutboundHandler& outbound = instance.outbounds.at(action.outbound);
  const OutboundKind kind = kuvo_transport::outbound_kind(outbound);
  const auto* naive = std::get_if<kuvo_transport::NaiveOutbound>(&outbound);
  // A naive outbound carries datagrams only with a client whose uot setting is enabled, so a
  // missing client and a disabled setting are refused just like Reject. For other kinds the
  // pointer is null and only the kind counts.
  if (kind == OutboundKind::Reject || (naive && !(naive->client && naive->client->uot().enabled))) {
    kInstanceLog.trace("UDP к {} отклонён: {} не проводит датаграммы", shown, outbound_kind_name(kind));
    kuvo_tun::send_udp_refusal(session.reply);
    co_return;
  }
  kInstanceLog.debug("UDP {} → {} через {}", session.src.to_string(), shown, outbound_kind_name(kind));

  // A direct socket needs an address, so a name is resolved first and the first address is taken.
  // Other outbounds receive the name unresolved.
  if (kind == OutboundKind::Direct && !target.is_ip()) {
    if (!instance.dns.resolver) co_return;
    auto addresses = co_await kuvo_net::dns::resolve_host(*instance.dns.resolver, *target.name());
    if (!addresses || addresses->empty()) co_return;
    target = TargetHost(addresses->front());
  }

  TrafficTotals& totals = *instance.totals;
  // Sharing needs a numeric target. A name sent through a proxy kind and everything Direct fall
  // through to a private association.
  if (kind != OutboundKind::Direct && target.is_ip()) {
    const SocketAddr relayed_to{*target.ip(), port};
    co_await shared_relay(session, instance, outbound, action.outbound, relayed_to, std::move(*first));
    co_return;
  }

  auto opened = co_await kuvo_transport::open_udp(outbound, target, port);
  if (!opened) {
    kInstanceLog.debug("UDP к {}: {}", target_text(target, port), opened.error());
    co_return;
  }
  UdpAssociation& association = *opened;
  // Whichever loop stops first ends the relay. Both borrow the association, session and target
  // from this frame, which stays suspended until the select is over.
  co_await rt::select(outward(association, session, target, port, std::move(*first), totals),
                      back(association, session, totals));
}

}  // namespace

asio::awaitable<void> udp_flow(kuvo_tun::TunUdpSession session, std::shared_ptr<const Instance> instance) {
  if (session.dst.port == kuvo_common::kDnsPort) {
    co_await dns_session(session, instance);
    co_return;
  }
  // Subscribing comes before the body starts, so a change during lookup or routing also ends the
  // session.
  auto changes = instance->network_changed->subscribe();
  auto won = co_await rt::select(udp_flow_body(session, *instance), changes.changed());
  // Index 1 is the network change; when the body finishes first there is nothing to log.
  if (won.index() == 1) {
    kInstanceLog.debug("UDP {} → {}: сеть сменилась — сессия закрыта", session.src.to_string(),
                       session.dst.to_string());
  }
}

}  // namespace kuvo_core
