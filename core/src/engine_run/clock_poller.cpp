#include "core/src/engine_run/clock_poller.h"

#include <condition_variable>
#include <mutex>

namespace kuvocore {

void sleep_until(WaitClock& clock, WaitClock::TimePoint deadline) {
  std::mutex lock;
  std::condition_variable never;
  std::unique_lock hold(lock);
  clock.wait_until(hold, never, deadline, [] { return false; });
}

bool ClockPoller::wait_until(TimePoint deadline) {
  sleep_until(*clock_, deadline);
  return true;
}

}  // namespace kuvocore
