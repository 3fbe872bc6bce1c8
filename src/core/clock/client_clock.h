#pragma once
// The client's two time bases behind one seam: the monotonic clock for timers and
// ages, the wall clock for log times and dates. Tests hand in a ManualClock, so
// timed behaviour is checked without sleeping.
#include <chrono>
#include <mutex>

namespace kuvo_client {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
};

// The process's system clock.
const Clock& system_clock();

// Moves only when told to; both bases advance together. Safe to read from any thread.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override;
  std::chrono::system_clock::time_point wall_now() const override;

  void advance(std::chrono::nanoseconds step);
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point monotonic_{};
  std::chrono::system_clock::time_point wall_{};
};

}  // namespace kuvo_client
