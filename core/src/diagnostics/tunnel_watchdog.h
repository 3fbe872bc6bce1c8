#pragma once
// The run's watcher of the tunnel: in everywhere mode the watchdog, which checks now
// and then that data comes through and otherwise warns and asks for a restart; in
// selected mode the first-traffic watcher, which only withdraws a warning once the
// first bytes arrive. A newer start, a new run or the run's stop ends either.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/src/clock/wait_clock.h"
#include "core/src/vpn/vpn_service.h"
#include "core/src/vpn/worker_state.h"

namespace kuvocore::diagnostics {

// The looks through the tunnel, injectable for tests.
struct TunnelChecks {
  std::function<std::optional<std::uint64_t>()> download_total;
  std::function<bool()> https_reachable;
};

struct TunnelWatch {
  std::shared_ptr<VpnService> vpn;
  std::shared_ptr<WaitClock> clock;
  TunnelChecks checks;
  RunStopFlag stop;
  std::uint64_t counter = 0;  // the watchdog_counter value this watcher was started with
};

// Thread bodies.
void tunnel_watchdog(const TunnelWatch& watch, std::uint64_t generation);
void watch_first_traffic(const TunnelWatch& watch);

// The engine's totals and the check address, for `vpn`'s runs.
TunnelChecks system_tunnel_checks(std::shared_ptr<VpnService> vpn);

// Counts the start in watchdog_counter (ending the watcher before) and starts, on a
// detached thread, the first-traffic watcher when `selected`, else the watchdog.
void start_watchdog(std::shared_ptr<VpnService> vpn, std::shared_ptr<WaitClock> clock, TunnelChecks checks,
                    RunStopFlag stop, std::uint64_t generation, bool selected);

}  // namespace kuvocore::diagnostics
