#pragma once
// Sleeps on the service's wait clock: a plain one, and one that a run's stop flag ends
// early, so that the run's threads end soon after the run.
#include <atomic>

#include "core/src/clock/wait_clock.h"

namespace kuvocore {

// Sleeps on `clock` until `deadline`.
void sleep_until(WaitClock& clock, WaitClock::TimePoint deadline);

// Sleeps `duration` on `clock` in steps of at most 100 ms, looking at `stop` before each;
// true as soon as it is raised, false when the whole duration has passed.
bool sleep_unless_stopped(const std::atomic<bool>& stop, WaitClock::Duration duration, WaitClock& clock);

}  // namespace kuvocore
