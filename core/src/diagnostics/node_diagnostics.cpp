/*
 * Picks a probe target from the outbound settings, probes it on a separate thread, turns the
 * outcome into an optional finding and logs a report. Only then does it compare the attempt
 * number, so an overtaken attempt still leaves its report in the log but changes nothing in the
 * service. A current one stores its finding, and sends it to the client unless the tunnel is
 * already confirmed.
 */
#include "core/src/diagnostics/node_diagnostics.h"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/src/diagnostics/diagnostics_texts.h"
#include "core/src/diagnostics/node_probe.h"
#include "core/src/log/service_log.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

// The probe on a thread of its own; a fault inside it leaves no outcome.
std::optional<ProbeOutcome> probe_on_thread(const NodeProbe& probe, const ProbeTarget& target) {
  std::optional<ProbeOutcome> outcome;
  // The join comes before the return, so the captured references stay valid and `outcome` is read
  // only after the thread has ended.
  std::thread([&] {
    try {
      outcome = probe(target);
    } catch (...) {
      // An exception that left the thread's function would end the process.
      outcome.reset();
    }
  }).join();
  return outcome;
}

void log_report(const std::optional<ProbeOutcome>& outcome, const std::optional<Finding>& finding,
                Clock::time_point start) {
  log_vpn(outcome ? fmt::format(fmt::runtime(kReportProbe), report_text(*outcome))
                  : std::string(kReportNoProbe));
  log_vpn(kReportNoStrangers);
  if (!finding) {
    log_vpn(kReportNothingFound);
  } else {
    // Carries its own leading space and brackets, so an empty culprit leaves no gap in the line.
    const std::string culprit = finding->second.empty() ? "" : fmt::format(" ({})", finding->second);
    log_vpn(fmt::format(fmt::runtime(kReportTold), finding->first, culprit));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log_vpn(fmt::format(fmt::runtime(kReportTook), took));
}

}  // namespace

void run_diagnostics(const std::shared_ptr<VpnService>& vpn, std::uint64_t attempt,
                     const nlohmann::json& outbound, const NodeProbe& probe) {
  const auto start = Clock::now();
  const ProbeTarget target = choose_probe_target(outbound);
  const std::optional<ProbeOutcome> outcome = probe_on_thread(probe, target);
  const std::optional<Finding> finding = finding_for(outcome);
  log_report(outcome, finding, start);

  // A newer connect or a disconnect moved the attempt on: this finding is stale.
  if (vpn->attempt_counter.load() != attempt) return;
  {
    const std::lock_guard hold(vpn->last_finding_lock);
    // An empty finding is stored too, replacing whatever an earlier attempt left.
    vpn->last_finding = finding;
  }
  if (!finding) return;
  // The finding stays stored here; only the event is held back.
  if (vpn->tunnel_confirmed.load()) {
    log_vpn(kProbeFailedTunnelWorks);
    return;
  }
  vpn->problem_shown = true;
  vpn->events.emit_problem(finding->first, finding->second);
}

void start_diagnostics(std::shared_ptr<VpnService> vpn, std::uint64_t attempt, nlohmann::json outbound,
                       NodeProbe probe) {
  // Everything is captured by value because the detached thread outlives this call; the shared_ptr
  // keeps the service alive until the diagnostics end.
  std::thread([vpn = std::move(vpn), attempt, outbound = std::move(outbound), probe = std::move(probe)] {
    run_diagnostics(vpn, attempt, outbound, probe);
  }).detach();
}

void start_diagnostics(std::shared_ptr<VpnService> vpn, std::uint64_t attempt, nlohmann::json outbound) {
  start_diagnostics(std::move(vpn), attempt, std::move(outbound), probe_node_direct);
}

}  // namespace kuvocore::diagnostics
