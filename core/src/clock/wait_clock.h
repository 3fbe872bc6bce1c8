#pragma once
// The one clock behind every fixed wait of the service (the 60 s memory trim, the 5 s
// teardown limit, …): the steady clock in the program, a manual one in tests, so that a
// long wait is tested without sleeping through it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kuvocore {

class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~WaitClock() = default;

  virtual TimePoint now() const = 0;

  // Waits on `signal` (its mutex held through `lock`) until `done` holds or the clock
  // reaches `deadline`; gives what `done` says at the end.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                          TimePoint deadline, const std::function<bool()>& done) = 0;

  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, Duration limit,
                const std::function<bool()>& done) {
    return wait_until(lock, signal, now() + limit, done);
  }
};

// The monotonic clock of the system.
class SteadyWaitClock final : public WaitClock {
 public:
  TimePoint now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, TimePoint deadline,
                  const std::function<bool()>& done) override;
};

// Time moves only when a test advances it. Waiters look at it again every millisecond,
// so an advance reaches them without the clock knowing their signals.
class ManualWaitClock final : public WaitClock {
 public:
  TimePoint now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, TimePoint deadline,
                  const std::function<bool()>& done) override;

  void advance(Duration step);
  // Blocks until at least `count` threads wait on this clock.
  void await_waiters(int count) const;
  // Blocks until at least `count` waits have begun in all, ended ones included: a
  // caller's second wait has begun only once its first has ended.
  void await_waits_begun(int count) const;
  // How many waits have begun so far, ended ones included.
  int waits_begun() const { return waits_begun_.load(); }

 private:
  std::atomic<TimePoint::rep> ticks_{0};
  std::atomic<int> waiters_{0};
  std::atomic<int> waits_begun_{0};
};

}  // namespace kuvocore
