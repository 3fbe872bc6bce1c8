/*
 * Builds sleeping on top of WaitClock, so a manual clock drives these sleeps too.
 */
#include "core/src/clock/stoppable_sleep.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kuvocore {
namespace {

constexpr std::chrono::milliseconds kSleepStep{100};

}  // namespace

void sleep_until(WaitClock& clock, WaitClock::TimePoint deadline) {
  // Nothing else can reach this mutex or signal, and the condition is never true, so only the
  // deadline ends the wait.
  std::mutex lock;
  std::condition_variable never;
  std::unique_lock hold(lock);
  clock.wait_until(hold, never, deadline, [] { return false; });
}

bool sleep_unless_stopped(const std::atomic<bool>& stop, WaitClock::Duration duration, WaitClock& clock) {
  const auto deadline = clock.now() + duration;
  for (;;) {
    if (stop.load()) return true;
    const auto now = clock.now();
    if (now >= deadline) return false;
    // With 250 ms asked, the steps are 100, 100 and 50 ms.
    sleep_until(clock, now + std::min<WaitClock::Duration>(kSleepStep, deadline - now));
  }
}

}  // namespace kuvocore
