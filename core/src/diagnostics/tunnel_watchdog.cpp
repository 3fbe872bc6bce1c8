/*
 * Watches a tunnel from a detached thread and shows, withdraws or escalates a warning through the
 * service's shared flags and events. Each start takes a new counter value, so an older watcher
 * finds a mismatch after its sleep and returns. The watchdog takes a baseline, then alternates a
 * check with a sleep whose length that check has just set. The first-traffic watcher only polls
 * the total in fixed rounds, and its looks are bounded in number.
 */
#include "core/src/diagnostics/tunnel_watchdog.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/src/clock/stoppable_sleep.h"
#include "core/src/diagnostics/diagnostics_texts.h"
#include "core/src/diagnostics/probe_outcome.h"
#include "core/src/diagnostics/tunnel_checks.h"
#include "core/src/log/service_log.h"

namespace kuvocore::diagnostics {
namespace {

using std::chrono::seconds;

constexpr seconds kSettleWait{3};
constexpr seconds kFirstInterval{15};
// Healthy checks double the interval up to twice this.
constexpr seconds kIntervalCap{150};
constexpr seconds kTrafficRound{5};
constexpr int kTrafficRounds = 120;  // 10 minutes

bool superseded(const TunnelWatch& watch) { return watch.vpn->watchdog_counter.load() != watch.counter; }

bool run_replaced(const TunnelWatch& watch, std::uint64_t generation) {
  // run_generation is read under the service mutex, unlike the atomic watchdog counter.
  const std::lock_guard hold(watch.vpn->mutex);
  return watch.vpn->state.run_generation != generation;
}

// The stored diagnostics finding, else the watchdog's own warning.
Finding warning_to_show(VpnService& vpn) {
  const std::lock_guard hold(vpn.last_finding_lock);
  if (vpn.last_finding) return *vpn.last_finding;
  return {std::string(kWarnTunnelDead), ""};
}

class Watchdog {
 public:
  explicit Watchdog(const TunnelWatch& watch) : watch_(watch), vpn_(*watch.vpn) {}

  // Whether the thread goes on after this check.
  bool check() {
    const auto sample = watch_.checks.download_total();
    // Growth needs two samples in a row: after a missing total the next one only serves as a new
    // baseline. A total lower than the last counts as no growth.
    const bool grew = previous_ && sample && *sample > *previous_;
    previous_ = sample;
    // The request is made only when the totals did not grow, so a busy tunnel gets no extra
    // traffic.
    if (grew || watch_.checks.https_reachable()) {
      healthy();
      return true;
    }
    return unhealthy();
  }

  void take_first_sample() { previous_ = watch_.checks.download_total(); }
  seconds interval() const { return interval_; }

 private:
  void healthy() {
    vpn_.tunnel_confirmed = true;
    // Has to come before the lines below, which clear the state that it tests.
    if (failures_ > 0 || vpn_.problem_shown.load()) log_vpn(kTunnelCheckPasses);
    failures_ = 0;
    vpn_.restart_requested = false;
    vpn_.withdraw_problem();
    // Capped before doubling: 15 gives 30, 60, 120, 240, then 2 * 150 = 300, and stays there.
    interval_ = 2 * std::min(interval_, kIntervalCap);
  }

  bool unhealthy() {
    ++failures_;
    log_vpn(fmt::format(fmt::runtime(kTunnelCheckFails), failures_));
    interval_ = kFirstInterval;
    // One failure only shortens the interval; a warning takes two with no healthy check between
    // them.
    if (failures_ < 2) return true;
    const auto [key, who] = warning_to_show(vpn_);
    vpn_.problem_shown = true;
    vpn_.events.emit_problem(key, who);
    // Once per episode: a watchdog of the same connection that started after the ask
    // keeps warning but does not ask again until a healthy check.
    if (vpn_.restart_requested.exchange(true)) return true;
    log_vpn(kNothingThrough);
    vpn_.events.emit_need_restart();
    // Ends the loop, so one watchdog asks for a restart at most once.
    return false;
  }

  // Held by reference: the TunnelWatch must outlive this object, as it does in tunnel_watchdog.
  const TunnelWatch& watch_;
  VpnService& vpn_;
  std::optional<std::uint64_t> previous_;
  int failures_ = 0;
  seconds interval_ = kFirstInterval;
};

}  // namespace

void tunnel_watchdog(const TunnelWatch& watch, std::uint64_t generation) {
  const auto& stop = *watch.stop;
  WaitClock& clock = *watch.clock;
  if (sleep_unless_stopped(stop, kSettleWait, clock)) return;
  Watchdog dog(watch);
  // The first check follows without a sleep, so unless bytes arrive between the two reads, the
  // request decides it.
  dog.take_first_sample();
  while (!stop.load()) {
    // Tested after every sleep and before the looks, so an outdated watchdog does not touch the
    // flags of a newer run.
    if (run_replaced(watch, generation) || superseded(watch)) return;
    if (!dog.check()) return;
    if (sleep_unless_stopped(stop, dog.interval(), clock)) return;
  }
}

void watch_first_traffic(const TunnelWatch& watch) {
  for (int round = 0; round < kTrafficRounds; ++round) {
    if (sleep_unless_stopped(*watch.stop, kTrafficRound, *watch.clock)) return;
    if (superseded(watch)) return;
    const auto total = watch.checks.download_total();
    if (total && *total > 0) {
      watch.vpn->tunnel_confirmed = true;
      watch.vpn->withdraw_problem();
      return;
    }
  }
}

TunnelChecks system_tunnel_checks(std::shared_ptr<VpnService> vpn) {
  return {.download_total = [vpn = std::move(vpn)] { return tunnel_download_total(*vpn); },
          .https_reachable = [] { return https_reachable(); }};
}

void start_watchdog(std::shared_ptr<VpnService> vpn, std::shared_ptr<WaitClock> clock, TunnelChecks checks,
                    RunStopFlag stop, std::uint64_t generation, bool selected) {
  // fetch_add returns the old value, hence the + 1. A separate load could give two concurrent
  // starts the same number.
  const std::uint64_t counter = vpn->watchdog_counter.fetch_add(1) + 1;
  TunnelWatch watch{.vpn = std::move(vpn),
                    .clock = std::move(clock),
                    .checks = std::move(checks),
                    .stop = std::move(stop),
                    .counter = counter};
  if (selected) {
    // The closure owns the watch and its shared pointers, which keeps the service, clock and stop
    // flag alive until the thread returns.
    std::thread([watch = std::move(watch)] { watch_first_traffic(watch); }).detach();
  } else {
    std::thread([watch = std::move(watch), generation] { tunnel_watchdog(watch, generation); }).detach();
  }
}

}  // namespace kuvocore::diagnostics
