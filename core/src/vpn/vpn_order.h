#pragma once
// An order to the VPN worker: connect, reload (a connect that replaces the configuration
// of a running tunnel) or disconnect.
#include <cstdint>
#include <string>

#include "core/src/plan/route_plan.h"
#include "core/src/vpn/order_reply.h"

namespace kuvocore {

enum class OrderKind : std::uint8_t { Connect = 0, Reload = 1, Disconnect = 2 };

struct VpnOrder {
  ReplySender reply;  // set by submit_order
  std::string link;   // a share link or a sealed envelope; empty for a disconnect
  RoutePlan plan;
  OrderKind kind = OrderKind::Connect;
  // The service's own stop: a disconnect that no other order supersedes.
  bool service_stop = false;
};

}  // namespace kuvocore
