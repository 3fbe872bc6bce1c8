#include "core/src/rpc/methods.h"

#include <malloc.h>

#include <thread>
#include <vector>

#include "core/src/control/control_client.h"
#include "core/src/rpc/output.h"
#include "core/src/rpc/process_stats.h"
#include "core/src/teardown.h"
#include "core/src/vpn/vpn_worker.h"

namespace kuvocore {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kDelayFailed = -1;

json ok_result() { return {{"ok", true}}; }

// The texts of `params.targets`, in order; anything that is not a text is skipped.
std::vector<std::string> ping_targets(const kuvo_common::JsonText& params) {
  const json tree = json::parse(params.text, nullptr, false);
  std::vector<std::string> targets;
  if (!tree.is_object()) return targets;
  const auto list = tree.find("targets");
  if (list == tree.end() || !list->is_array()) return targets;
  for (const json& target : *list) {
    if (target.is_string()) targets.push_back(target.get<std::string>());
  }
  return targets;
}

// The run's counters endpoint, copied out so that no lock is held while it is asked.
std::optional<ControlClient> run_control(VpnService& vpn) {
  const std::lock_guard hold(vpn.mutex);
  return vpn.state.control;
}

}  // namespace

MethodResult method_ping(const Request&, const std::shared_ptr<CoreState>&) { return ok_result(); }

MethodResult method_is_connected(const Request&, const std::shared_ptr<CoreState>& core) {
  return json{{"connected", core->vpn->engine_running()}};
}

// The application scans fill these lists; until then there is nothing to list.
MethodResult method_scan_apps(const Request&, const std::shared_ptr<CoreState>&) {
  return json{{"apps", json::array()}};
}

MethodResult method_scan_running(const Request&, const std::shared_ptr<CoreState>&) {
  return json{{"apps", json::array()}};
}

MethodResult method_prewarm_apps(const Request&, const std::shared_ptr<CoreState>&) { return ok_result(); }

MethodResult method_release_apps_cache(const Request&, const std::shared_ptr<CoreState>& core) {
  {
    const std::lock_guard hold(core->apps_cache_lock);
    core->apps_cache.reset();
  }
  {
    const std::lock_guard hold(core->icon_cache_lock);
    core->icon_cache.reset();
  }
  ::malloc_trim(0);
  return ok_result();
}

MethodResult method_disconnect(const Request&, const std::shared_ptr<CoreState>& core) {
  // Whatever the worker answers, the client sees the tunnel as gone.
  disconnect_order(core->vpn);
  ::malloc_trim(0);
  return ok_result();
}

MethodResult method_traffic(const Request&, const std::shared_ptr<CoreState>& core) {
  const auto control = run_control(*core->vpn);
  const auto totals = control ? engine_totals(*control) : std::nullopt;
  if (!totals) return json{{"up", 0}, {"down", 0}, {"ok", false}};
  return json{{"up", totals->upload}, {"down", totals->download}, {"ok", true}};
}

// While an engine runs it measures the nodes from outside the tunnel; a failed answer
// reads as failed for every target. Without an engine no probe can be made yet.
MethodResult method_ping_nodes(const Request& request, const std::shared_ptr<CoreState>& core) {
  const std::vector<std::string> targets = ping_targets(request.params);
  if (const auto control = run_control(*core->vpn)) {
    if (auto delays = engine_ping(*control, targets)) return json{{"ms", std::move(*delays)}};
  }
  return json{{"ms", std::vector<std::int64_t>(targets.size(), kDelayFailed)}};
}

// Rule-set downloads come later; nothing changes on disk.
MethodResult method_geo_update(const Request&, const std::shared_ptr<CoreState>&) {
  return json{{"updated", false}};
}

MethodResult method_memstats(const Request&, const std::shared_ptr<CoreState>&) {
  return json{{"rss", own_resident_bytes()}, {"threads", own_thread_count()}};
}

MethodResult method_shutdown(const Request& request, const std::shared_ptr<CoreState>& core) {
  send_reply(*core, request.id, ok_result(), "");
  std::thread(teardown, core).detach();
  return std::nullopt;
}

}  // namespace kuvocore
