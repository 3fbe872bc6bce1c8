#pragma once
// The run's injected environment, which every part of an engine run shares: the clock
// its waits run on, where the engine lives, and the steps around a run that other parts
// of the service fill in (until then they do nothing). The program makes the default
// one; tests make their own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/clock/wait_clock.h"
#include "core/src/diagnostics/node_diagnostics.h"
#include "core/src/engine_run/reaping_engines.h"
#include "core/src/engine_run/resolver_steps.h"
#include "core/src/engine_run/rule_sweep.h"
#include "core/src/engine_run/ruled_reset.h"
#include "core/src/plan/route_plan.h"
#include "core/src/vpn/worker_state.h"

namespace kuvocore {

class VpnService;
struct RunEnvironment;

// The run's tunnel watcher on the environment's clock, looking through the real tunnel.
void start_run_watchdog(std::shared_ptr<VpnService> vpn, std::shared_ptr<const RunEnvironment> env,
                        RunStopFlag stop, std::uint64_t generation, bool selected);

struct RunSteps {
  // Makes the ruled applications open their connections anew, through the new routes.
  std::function<void(const RoutePlan&)> reset_ruled_connections = kuvocore::reset_ruled_connections;
  // Deletes policy rules that a run which did not stop in order left behind.
  std::function<void()> sweep_orphan_rules = kuvocore::sweep_orphan_rules;
  // Pins the node's addresses into the outbound before the document is written; the
  // three after it find the resolver the document pins (resolver_steps.h).
  std::function<void(nlohmann::json&)> pre_resolve_link = kuvocore::pre_resolve_link;
  std::function<std::string()> choose_pinned_resolver = kuvocore::choose_pinned_resolver;
  std::function<bool(std::string_view)> resolver_still_present = kuvocore::resolver_still_present;
  std::function<std::string()> find_upstream_resolver = kuvocore::find_upstream_resolver;
  // Probes the node outside the tunnel on a thread of its own, for this attempt.
  std::function<void(std::shared_ptr<VpnService>, std::uint64_t attempt, nlohmann::json outbound)>
      run_diagnostics = [](std::shared_ptr<VpnService> vpn, std::uint64_t attempt, nlohmann::json outbound) {
        diagnostics::start_diagnostics(std::move(vpn), attempt, std::move(outbound));
      };
  // Reverts systemd-resolved's DNS registration of the tunnel; gets the resolvectl found.
  std::function<void(std::shared_ptr<VpnService>, RunStopFlag, std::shared_ptr<const RunEnvironment>,
                     std::string resolvectl)>
      start_registration_check = kuvocore::start_registration_check;
  // Watches the system's DNS servers against the pinned resolver.
  std::function<void(std::shared_ptr<VpnService>, RunStopFlag, std::shared_ptr<const RunEnvironment>,
                     std::string resolver)>
      start_dns_watcher = kuvocore::start_dns_watcher;
  // Starts the watchdog (everywhere) or the first-traffic watcher (selected).
  std::function<void(std::shared_ptr<VpnService>, std::shared_ptr<const RunEnvironment>, RunStopFlag,
                     std::uint64_t generation, bool selected)>
      start_watchdog = start_run_watchdog;
};

struct RunEnvironment {
  std::shared_ptr<WaitClock> clock;
  // The engine program's path; nothing when it cannot be known.
  std::function<std::optional<std::string>()> engine_path;
  RunSteps steps;
  // The counters endpoint's port of a new run (a test's environment keeps off the fixed port).
  std::function<std::uint16_t()> choose_control_port;
  // Fills the counters secret's bytes; empty: the system's source.
  std::function<int(std::span<unsigned char>)> random_source;
  // The service's data folder: the engine document and the rule-set folder live there.
  std::filesystem::path data_dir;
  // Stopped engines whose exit is still awaited; shared with their reapers.
  std::shared_ptr<ReapingEngines> reaping = std::make_shared<ReapingEngines>();
};

// The program's own environment: the steady clock and the engine beside the service.
std::shared_ptr<const RunEnvironment> default_run_environment(std::shared_ptr<WaitClock> clock);

}  // namespace kuvocore
