#pragma once
// Stopping an engine: closing its input, waiting for its "stopped" line or its end, and
// killing it when neither comes in time.
#include <memory>

#include "core/src/engine_run/run_environment.h"
#include "core/src/vpn/engine_process.h"

namespace kuvocore {

class VpnService;

// True when the engine had to be killed (it may then have left the system's names
// handed over to the gone tunnel).
bool stop_engine(EngineProcess& engine, const std::shared_ptr<const RunEnvironment>& env);

// Stops the engine and, when that took a kill, hands the names back with --restore.
void stop_engine_and_restore(EngineProcess& engine, const std::shared_ptr<const RunEnvironment>& env);

// Waits up to 5 s for a stopping engine, then kills it; takes it off `reaping` when it
// has gone.
void reap_engine(Child child, std::shared_ptr<WaitClock> clock, std::shared_ptr<ReapingEngines> reaping);

// Ends the current run, whatever state it is in; nothing when none runs. The run's
// parameters stay for the next reload.
void stop_run(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env);

}  // namespace kuvocore
