#include "kuvo-common/clocks.h"

#include <time.h>
#include <chrono>

namespace kuvo_common {

namespace {
using Steady = std::chrono::steady_clock;

// Taken at first use; the base of the fallback boot-time clock and of the stamps.
Steady::time_point process_base() {
  static const Steady::time_point base = Steady::now();
  return base;
}

std::uint64_t millis_since_base() {
  const auto elapsed = Steady::now() - process_base();
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
}  // namespace

std::uint64_t boottime_millis() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return millis_since_base();
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::uint64_t stamp_millis() { return millis_since_base() + 1; }

}  // namespace kuvo_common
