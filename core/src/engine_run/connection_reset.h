#pragma once
// The repeated reset of the ruled applications' connections after a start.
#include <memory>

#include "core/src/clock/stoppable_sleep.h"
#include "core/src/engine_run/run_environment.h"

namespace kuvocore {

// Resets again 0.4, 1.9 and 5.9 s after the start, until the run stops.
void repeat_connection_reset(RoutePlan plan, RunStopFlag stop, std::shared_ptr<const RunEnvironment> env);

}  // namespace kuvocore
