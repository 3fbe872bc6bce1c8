/*
 * Waits on the steady clock, so setting the system time neither shortens nor stretches a poll.
 */
#include "kuvo-common/process/poll_clock.h"

#include <thread>

namespace kuvo_common {

PollClock::TimePoint SystemPollClock::now() { return std::chrono::steady_clock::now(); }

bool SystemPollClock::wait_until(TimePoint deadline) {
  std::this_thread::sleep_until(deadline);
  return true;
}

}  // namespace kuvo_common
