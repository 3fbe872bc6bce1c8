#pragma once
// The engine's three time bases, read from the system:
//  - the monotonic clock (std::chrono::steady_clock) for timers and ages;
//  - boot-time milliseconds, which keep counting while the machine is suspended,
//    for idleness and sleep detection;
//  - millisecond stamps since one process-wide base instant plus one, so that a
//    stamp of 0 can mean "never", for activity and probe times.
// Code that must be testable without sleeping takes these through the runtime's
// injectable clock instead of calling them directly.
#include <cstdint>

namespace kuvo_common {

std::uint64_t boottime_millis();
std::uint64_t stamp_millis();

}  // namespace kuvo_common
