#pragma once
// The service's wait clock as the clock that the process poll loops wait on.
#include <memory>

#include "core/src/clock/stoppable_sleep.h"
#include "core/src/clock/wait_clock.h"
#include "core/src/process/process_kit.h"

namespace kuvocore {

class ClockPoller final : public PollClock {
 public:
  explicit ClockPoller(std::shared_ptr<WaitClock> clock) : clock_(std::move(clock)) {}

  TimePoint now() override { return clock_->now(); }
  bool wait_until(TimePoint deadline) override;

 private:
  std::shared_ptr<WaitClock> clock_;
};

}  // namespace kuvocore
