#pragma once
// The repeated reset of the ruled applications' connections after a start, and the
// stoppable sleep it waits with.
#include <atomic>
#include <chrono>
#include <memory>

#include "core/src/engine_run/run_environment.h"

namespace kuvocore {

// Sleeps `duration` on `clock` in steps of at most 100 ms, looking at `stop` before each;
// true as soon as it is raised, false when the whole duration has passed.
bool sleep_unless_stopped(const std::atomic<bool>& stop, WaitClock::Duration duration, WaitClock& clock);

// Resets again 0.4, 1.9 and 5.9 s after the start, until the run stops.
void repeat_connection_reset(RoutePlan plan, RunStopFlag stop, std::shared_ptr<const RunEnvironment> env);

}  // namespace kuvocore
