#pragma once
// The running engine built from one document, shared by every flow task and the
// counters endpoint; a reload replaces it. Its own parts never change after assembly.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kuvo-common/runtime/watch.h"
#include "kuvo-core/build/build_context.h"
#include "kuvo-core/build/dns_parts.h"
#include "kuvo-core/flows/flow_decision.h"
#include "kuvo-core/flows/traffic_totals.h"
#include "kuvo-core/flows/udp_assoc.h"
#include "kuvo-net/router/rules.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_core {

struct Instance {
  std::vector<kuvo_transport::OutboundHandler> outbounds;  // by position, as RouteAction names them
  std::shared_ptr<const BuildContext> context;
  std::shared_ptr<const kuvo_net::Router> router;
  std::shared_ptr<TrafficTotals> totals = std::make_shared<TrafficTotals>();
  // Associations shared by the sessions of one application socket through a node.
  std::shared_ptr<UdpAssocTable> udp_assocs = std::make_shared<UdpAssocTable>();
  bool sniffing = false;
  bool process_lookup = false;  // some route rule needs the flow's process
  DnsParts dns;
  // Sent to (or closed) when the network under the instance's flows changes: every
  // flow but DNS resets. A flow sees only changes made after it subscribed.
  std::shared_ptr<kuvo_common::runtime::WatchSender<std::uint64_t>> network_changed =
      std::make_shared<kuvo_common::runtime::WatchSender<std::uint64_t>>(
          kuvo_common::runtime::watch<std::uint64_t>(0).first);
};

// The instance's parts, with the process finder only when its switch is on.
inline FlowRouting flow_routing(const Instance& instance) {
  FlowRouting routing;
  routing.router = instance.router.get();
  routing.outbounds = &instance.outbounds;
  routing.fake_ips = instance.dns.fake_ips.get();
  if (instance.process_lookup && instance.context) routing.processes = instance.context->process_lookup.get();
  routing.blocked = instance.dns.blocked.get();
  routing.sniffing = instance.sniffing;
  return routing;
}

}  // namespace kuvo_core
