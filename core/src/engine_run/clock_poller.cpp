/*
 * Sleeps on the service's clock until a deadline, then returns true.
 */
#include "core/src/engine_run/clock_poller.h"

namespace kuvocore {

bool ClockPoller::wait_until(TimePoint deadline) {
  sleep_until(*clock_, deadline);
  return true;
}

}  // namespace kuvocore
