#pragma once
// The diagnostics of one connect bring-up: the node probed outside the tunnel, a short
// report in the log, and the warning the probe calls for, kept for the watchdog and
// shown unless the tunnel already proved to work.
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/src/diagnostics/probe_outcome.h"
#include "core/src/diagnostics/probe_target.h"

namespace kuvocore {
class VpnService;
}

namespace kuvocore::diagnostics {

using NodeProbe = std::function<ProbeOutcome(const ProbeTarget&)>;

// The thread body: probes with `probe` on a thread of its own and acts on the outcome
// only while `attempt` is still the service's current connection attempt.
void run_diagnostics(const std::shared_ptr<VpnService>& vpn, std::uint64_t attempt,
                     const nlohmann::json& outbound, const NodeProbe& probe);

// Starts run_diagnostics on a detached thread: the bring-up goes on meanwhile. Without
// `probe`, the node is probed for real.
void start_diagnostics(std::shared_ptr<VpnService> vpn, std::uint64_t attempt, nlohmann::json outbound,
                       NodeProbe probe);
void start_diagnostics(std::shared_ptr<VpnService> vpn, std::uint64_t attempt, nlohmann::json outbound);

}  // namespace kuvocore::diagnostics
