#pragma once
// The one thread that carries out the tunnel's orders, the newest of those waiting each
// time; it ends when it finds the queue empty.
#include <memory>

#include "core/src/vpn/vpn_service.h"

namespace kuvocore {

void vpn_worker(std::shared_ptr<VpnService> vpn);

// Queues the order, starts the worker when none runs, and blocks until it answers.
OrderReply submit_order(const std::shared_ptr<VpnService>& vpn, VpnOrder order);

// Takes the tunnel down and waits for it, however long that takes.
OrderReply disconnect_order(const std::shared_ptr<VpnService>& vpn);

}  // namespace kuvocore
