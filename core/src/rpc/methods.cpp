#include "core/src/rpc/methods.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/src/apps/app_list.h"
#include "core/src/apps/installed_scan.h"
#include "core/src/apps/running_scan.h"
#include "core/src/control/control_client.h"
#include "core/src/diagnostics/node_delay.h"
#include "core/src/diagnostics/tls_client_context.h"
#include "core/src/geo/geo_update.h"
#include "core/src/log/service_log.h"
#include "core/src/rpc/output.h"
#include "core/src/rpc/process_stats.h"
#include "core/src/teardown.h"
#include "core/src/user_data_dir.h"
#include "core/src/vpn/vpn_worker.h"

namespace kuvocore {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kDelayFailed = diagnostics::kDelayFailed;
// Engine-less probes run at most this many at a time, started in target order.
constexpr std::size_t kMaxProbes = 32;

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

json apps_result(const std::vector<AppEntry>& apps) {
  json list = json::array();
  for (const AppEntry& app : apps) {
    json item{{"name", app.name}, {"exe_path", app.exe_path}};
    if (!app.icon.empty()) item["icon"] = app.icon;
    list.push_back(std::move(item));
  }
  return json{{"apps", std::move(list)}};
}

// Each target probed directly with one shared TLS configuration; a probe that fails
// abnormally reads as failed.
std::vector<std::int64_t> probe_directly(const std::vector<std::string>& targets) {
  std::vector<std::int64_t> delays(targets.size(), kDelayFailed);
  const auto context = diagnostics::unverified_tls_context();
  if (!context || targets.empty()) return delays;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < targets.size(); i = next++) {
      try {
        delays[i] = diagnostics::probe_node_delay(targets[i], context->get());
      } catch (const std::exception&) {
        delays[i] = kDelayFailed;
      }
    }
  };
  std::vector<std::jthread> probes;
  for (std::size_t i = 0; i < std::min(targets.size(), kMaxProbes); ++i) probes.emplace_back(work);
  probes.clear();  // joins
  return delays;
}

}  // namespace

MethodResult method_ping(const Request&, const std::shared_ptr<CoreState>&) { return ok_result(); }

MethodResult method_is_connected(const Request&, const std::shared_ptr<CoreState>& core) {
  return json{{"connected", core->vpn->engine_running()}};
}

MethodResult method_scan_apps(const Request&, const std::shared_ptr<CoreState>& core) {
  return apps_result(apps::scan_installed_apps(*core));
}

MethodResult method_scan_running(const Request&, const std::shared_ptr<CoreState>& core) {
  std::vector<AppEntry> apps;
  try {
    apps = apps::drop_own_apps(apps::dedupe_and_sort_apps(apps::scan_running_apps()));
  } catch (const std::exception&) {
    log_apps("паника при скане запущенных приложений");
    apps.clear();
  }
  return apps_result(apps::fill_icons(*core, std::move(apps), apps::process_icon_roots()));
}

// The scan runs on; its list stays in the cache for the next scan_apps. The record owns
// the scan's thread (never the other way round), so the scan ends before the record and
// the process-wide scan sources do.
MethodResult method_prewarm_apps(const Request&, const std::shared_ptr<CoreState>& core) {
  (void)core->background.start([state = core.get()](std::stop_token stop) {
    if (!stop.stop_requested()) apps::scan_installed_apps(*state);
  });
  return ok_result();
}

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

// While an engine runs it measures the nodes from outside the tunnel, and a failed
// answer reads as failed for every target; without an engine they are probed directly.
MethodResult method_ping_nodes(const Request& request, const std::shared_ptr<CoreState>& core) {
  const std::vector<std::string> targets = ping_targets(request.params);
  if (!core->vpn->engine_running()) return json{{"ms", probe_directly(targets)}};
  if (const auto control = run_control(*core->vpn)) {
    if (auto delays = engine_ping(*control, targets)) return json{{"ms", std::move(*delays)}};
  }
  return json{{"ms", std::vector<std::int64_t>(targets.size(), kDelayFailed)}};
}

MethodResult method_geo_update(const Request& request, const std::shared_ptr<CoreState>& core) {
  const geo::GeoParams params = geo::read_geo_params(request.params.text);
  const std::lock_guard one_at_a_time(core->geo_lock);
  const bool updated = geo::update_rule_sets(params, user_data_dir() / "geo", geo::configured_geo_sources(),
                                             geo::geo_http_get);
  return json{{"updated", updated}};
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
