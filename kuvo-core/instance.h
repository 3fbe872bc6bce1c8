#pragma once
// The running engine built from one document, shared by every flow task and the
// counters endpoint; a reload replaces it. Its own parts never change after assembly.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kuvo-common/runtime/watch.h"
#include "kuvo-core/build.h"
#include "kuvo-core/traffic_totals.h"
#include "kuvo-core/udp_assoc.h"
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
  // The DNS parts of the build (InstanceParts says what each is for).
  std::shared_ptr<kuvo_net::FakeIpStore> fake_ips;
  std::shared_ptr<kuvo_net::NodeBlockList> blocked;
  std::shared_ptr<kuvo_net::dns::DnsResolver> dns;
  std::shared_ptr<kuvo_common::runtime::Notify> fake_ips_changed;
  // Sent to (or closed) when the network under the instance's flows changes: every
  // flow but DNS resets. A flow sees only changes made after it subscribed.
  std::shared_ptr<kuvo_common::runtime::WatchSender<std::uint64_t>> network_changed =
      std::make_shared<kuvo_common::runtime::WatchSender<std::uint64_t>>(
          kuvo_common::runtime::watch<std::uint64_t>(0).first);
};

}  // namespace kuvo_core
