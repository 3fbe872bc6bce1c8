#pragma once
// The `connect` method: the client's routing choices become a plan, the plan an order
// to the VPN worker, and the worker's answer the result the client shows. Every outcome
// is a result, never a reply error.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/core_state.h"
#include "core/src/rpc/dispatcher.h"
#include "core/src/rpc/request.h"
#include "core/src/vpn/order_reply.h"

namespace kuvocore {

MethodResult method_connect(const Request& request, const std::shared_ptr<CoreState>& core);

// The worker's answer as the client reads it. `local_proxy` is asked only on success;
// `appimage` tells whether APPIMAGE is set.
nlohmann::json connect_result(const OrderReply& reply, const std::optional<std::string>& local_proxy,
                              bool appimage);

}  // namespace kuvocore
