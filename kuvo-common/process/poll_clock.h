#pragma once
// The clock that poll loops wait on. The service's own clock implements it; tests give
// a manual one, so that a 5-second limit passes without five seconds of sleeping.
#include <chrono>

namespace kuvo_common {

class PollClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~PollClock() = default;
  virtual TimePoint now() = 0;
  // Returns once `deadline` has been reached, or earlier when the waiter is told to
  // stop; true when the deadline was reached, false when the wait was cut short.
  virtual bool wait_until(TimePoint deadline) = 0;
};

// The monotonic clock and plain sleeping; nothing ever cuts its waits short.
class SystemPollClock final : public PollClock {
 public:
  TimePoint now() override;
  bool wait_until(TimePoint deadline) override;
};

}  // namespace kuvo_common
