/*
 * Carries out a connect request: the parameters are read, turned into a route plan and handed to
 * the VPN worker as an order, and the worker's reply becomes the JSON result. Bad parameters end
 * the call before any order exists.
 */
#include "core/src/rpc/connect_method.h"

#include <unistd.h>

#include <utility>

#include "core/src/connect/connect_params.h"
#include "core/src/connect/exe_expansion.h"
#include "core/src/connect/path_text.h"
#include "core/src/connect/route_plan_builder.h"
#include "core/src/engine_run/failure_texts.h"
#include "core/src/engine_run/local_proxy.h"
#include "core/src/vpn/vpn_worker.h"
#include "kuvo-catalogue/own_binary.h"

namespace kuvocore {

namespace {

using json = nlohmann::json;

json failure_result(std::string_view toast_key, std::string error) {
  return {{"error", std::move(error)}, {"ok", false}, {"toast_key", toast_key}};
}

// Both later steps change the plan in place: executables are expanded first, then running copies
// found under /proc are added, with this process's own id passed along.
RoutePlan route_plan_of(const connect::ConnectParams& params) {
  const std::optional<std::string> home = connect::home_dir();
  const connect::PlanContext context{kuvo_catalogue::is_own_binary, home};
  RoutePlan plan = connect::build_route_plan(params, context);
  connect::expand_executables(plan, home);
  connect::add_running_copies(plan, "/proc", ::getpid(), home);
  return plan;
}

}  // namespace

// A reply that is neither success nor failure reads as superseded, with no error text or toast
// key. On success a missing local proxy becomes an empty string.
json connect_result(const OrderReply& reply, const std::optional<std::string>& local_proxy, bool appimage) {
  if (std::holds_alternative<OrderOk>(reply))
    return {{"foreign_proxy", local_proxy.value_or("")}, {"ok", true}};
  if (const auto* failure = std::get_if<TunnelFailure>(&reply)) {
    return failure_result(connect::toast_key(*failure, appimage), failure->message);
  }
  return {{"ok", false}, {"superseded", true}};
}

MethodResult method_connect(const Request& request, const std::shared_ptr<CoreState>& core) {
  auto params = connect::read_connect_params(request.params.text);
  if (!params) return failure_result(connect::kErrBadConfig, std::move(params.error()));
  VpnOrder order;
  order.kind = params->reload ? OrderKind::Reload : OrderKind::Connect;
  order.plan = route_plan_of(*params);
  // The link is moved out only after the plan is built, because route_plan_of reads the same
  // parameters.
  order.link = std::move(params->link);
  const OrderReply reply = submit_order(core->vpn, std::move(order));
  const bool up = std::holds_alternative<OrderOk>(reply);
  // The search for a local proxy is skipped unless the tunnel is up.
  return connect_result(reply, up ? connect::find_local_proxy() : std::nullopt, connect::appimage_set());
}

}  // namespace kuvocore
