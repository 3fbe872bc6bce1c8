/*
 * Declares one handler per protocol method, all with the same signature so that a dispatcher can
 * pick one by name. Each takes the parsed request and the shared service state; the value it
 * returns becomes the reply's result, and an empty one means that no reply is to be written for
 * it.
 */
#pragma once
// The small methods of the protocol, one function each.
#include <memory>

#include <nlohmann/json.hpp>

#include "core/src/core_state.h"
#include "core/src/rpc/dispatcher.h"
#include "core/src/rpc/request.h"

namespace kuvocore {

MethodResult method_ping(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_is_connected(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_scan_apps(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_scan_running(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_prewarm_apps(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_release_apps_cache(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_disconnect(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_traffic(const Request& request, const std::shared_ptr<CoreState>& core);
// Gives one number per string target in request order, -1 where none could be measured; other
// entries take no place, so two strings around a 3 give two numbers.
MethodResult method_ping_nodes(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_geo_update(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_memstats(const Request& request, const std::shared_ptr<CoreState>& core);
MethodResult method_shutdown(const Request& request, const std::shared_ptr<CoreState>& core);

}  // namespace kuvocore
