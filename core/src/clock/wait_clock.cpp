/*
 * Implements the steady clock by handing waits to the condition variable, and the manual clock by
 * polling an atomic tick count that advance() moves.
 */
#include "core/src/clock/wait_clock.h"

#include <thread>

namespace kuvocore {

namespace {
constexpr auto kManualRecheck = std::chrono::milliseconds(1);
}

WaitClock::TimePoint SteadyWaitClock::now() const { return std::chrono::steady_clock::now(); }

bool SteadyWaitClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                                 TimePoint deadline, const std::function<bool()>& done) {
  return signal.wait_until(lock, deadline, done);
}

WaitClock::TimePoint ManualWaitClock::now() const { return TimePoint(Duration(ticks_.load())); }

bool ManualWaitClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                                 TimePoint deadline, const std::function<bool()>& done) {
  // The caller has already fixed the deadline when the wait is counted, so a test that returns
  // from await_waiters can advance without shifting it.
  ++waiters_;
  ++waits_begun_;
  while (!done() && now() < deadline) signal.wait_for(lock, kManualRecheck);
  --waiters_;
  // Asked once more under the lock, so a condition met just as the deadline passes still gives
  // true.
  return done();
}

void ManualWaitClock::advance(Duration step) { ticks_ += step.count(); }

void ManualWaitClock::await_waiters(int count) const {
  while (waiters_.load() < count) std::this_thread::sleep_for(kManualRecheck);
}

void ManualWaitClock::await_waits_begun(int count) const {
  while (waits_begun_.load() < count) std::this_thread::sleep_for(kManualRecheck);
}

}  // namespace kuvocore
