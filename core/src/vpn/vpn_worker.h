#pragma once
// The one thread that carries out the tunnel's orders, the newest of those waiting each
// time; it ends when it finds the queue empty.
#include <memory>

#include "core/src/vpn/vpn_service.h"

namespace kuvocore {

void vpn_worker(std::shared_ptr<VpnService> vpn);

// Queues the order, starts the worker when none runs, and blocks until it answers.
// Once the service stops, a connect or reload is answered superseded at once.
OrderReply submit_order(const std::shared_ptr<VpnService>& vpn, VpnOrder order);

// Takes the tunnel down and waits for it, however long that takes.
OrderReply disconnect_order(const std::shared_ptr<VpnService>& vpn);

// The service's own stop: from now on no order brings the tunnel up (those waiting are
// answered superseded), and this disconnect is carried out whatever comes after it.
OrderReply stop_order(const std::shared_ptr<VpnService>& vpn);

}  // namespace kuvocore
