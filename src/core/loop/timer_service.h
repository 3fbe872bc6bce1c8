#pragma once
// Timers of the UI thread: single-shot or repeating, restartable (arming again replaces
// the pending expiry) and stoppable. Qt's service runs them in the event loop; the
// manual one fires them when its clock is advanced, so tests never sleep.
#include <chrono>
#include <functional>
#include <memory>

namespace kuvo_client {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start_single(std::chrono::milliseconds after, std::function<void()> fire) = 0;
  virtual void start_repeating(std::chrono::milliseconds every, std::function<void()> fire) = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
};

class TimerService {
 public:
  virtual ~TimerService() = default;
  // A stopped timer; it stops for good when the handle goes.
  virtual std::unique_ptr<Timer> make_timer() = 0;
};

}  // namespace kuvo_client
