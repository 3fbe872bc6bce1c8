#include "core/src/engine_run/connection_reset.h"

#include <algorithm>
#include <array>

#include "core/src/engine_run/clock_poller.h"

namespace kuvocore {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSleepStep{100};
constexpr std::array<milliseconds, 3> kResetWaits = {milliseconds(400), milliseconds(1500),
                                                     milliseconds(4000)};

}  // namespace

bool sleep_unless_stopped(const std::atomic<bool>& stop, WaitClock::Duration duration, WaitClock& clock) {
  const auto deadline = clock.now() + duration;
  for (;;) {
    if (stop.load()) return true;
    const auto now = clock.now();
    if (now >= deadline) return false;
    sleep_until(clock, now + std::min<WaitClock::Duration>(kSleepStep, deadline - now));
  }
}

void repeat_connection_reset(RoutePlan plan, RunStopFlag stop, std::shared_ptr<const RunEnvironment> env) {
  for (const auto wait : kResetWaits) {
    if (sleep_unless_stopped(*stop, wait, *env->clock)) return;
    env->steps.reset_ruled_connections(plan);
  }
}

}  // namespace kuvocore
