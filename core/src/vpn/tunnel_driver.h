#pragma once
// The steps of an order that act on the engine and the system. The worker owns the
// order flow; a driver owns what one engine run needs.
#include "core/src/vpn/order_reply.h"
#include "core/src/vpn/vpn_order.h"

namespace kuvocore {

class VpnService;

class TunnelDriver {
 public:
  virtual ~TunnelDriver() = default;

  virtual OrderReply bring_up(VpnService& vpn, const VpnOrder& order) = 0;
  virtual OrderReply reload(VpnService& vpn, const VpnOrder& order) = 0;
  // Ends the current run, whatever state it is in; nothing when none runs.
  virtual void stop_run(VpnService& vpn) = 0;
  // Removes what a crashed run left, when a clean-up is pending.
  virtual void cleanup_orphans(VpnService& vpn) = 0;
};

// A service with no engine runs yet: stopping and cleaning up find nothing to do, and an
// order to bring the tunnel up is a fault of the caller.
class IdleTunnel final : public TunnelDriver {
 public:
  OrderReply bring_up(VpnService& vpn, const VpnOrder& order) override;
  OrderReply reload(VpnService& vpn, const VpnOrder& order) override;
  void stop_run(VpnService&) override {}
  void cleanup_orphans(VpnService&) override {}
};

}  // namespace kuvocore
