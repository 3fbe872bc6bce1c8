/*
 * Looks a request's method name up in a fixed table and runs its handler on the calling thread.
 * The handler's result is passed back unchanged, including the empty one that means the reply has
 * already been written.
 */
#include "core/src/rpc/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "core/src/rpc/connect_method.h"
#include "core/src/rpc/methods.h"
#include "core/src/rpc/output.h"

namespace kuvocore {

namespace {

constexpr std::string_view kUnknownMethod = "неизвестный метод: {}";

using Handler = MethodResult (*)(const Request&, const std::shared_ptr<CoreState>&);

// Names are compared exactly: "Ping" is no method.
constexpr std::array<std::pair<std::string_view, Handler>, 13> kMethods{{
    {"ping", method_ping},
    {"is_connected", method_is_connected},
    {"scan_apps", method_scan_apps},
    {"scan_running", method_scan_running},
    {"prewarm_apps", method_prewarm_apps},
    {"release_apps_cache", method_release_apps_cache},
    {"connect", method_connect},
    {"disconnect", method_disconnect},
    {"traffic", method_traffic},
    {"ping_nodes", method_ping_nodes},
    {"geo_update", method_geo_update},
    {"memstats", method_memstats},
    {"shutdown", method_shutdown},
}};

}  // namespace

MethodResult dispatch_request(const Request& request, const std::shared_ptr<CoreState>& core) {
  // A new method needs an entry in the table, whose size is spelled out in its type and must grow
  // with it.
  for (const auto& [name, handler] : kMethods) {
    if (name == request.method) return handler(request, core);
  }
  // The error reply is sent from here, so the empty result below keeps the caller from answering a
  // second time.
  send_reply(*core, request.id, nullptr, fmt::format(fmt::runtime(kUnknownMethod), request.method));
  return std::nullopt;
}

}  // namespace kuvocore
