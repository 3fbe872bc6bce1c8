#pragma once
// The injectable clock. Code that waits or reads time takes a Clock& so that tests can
// drive long timers (0.4 s staggers, 10 s limits) with a ManualClock instead of sleeping.
//  - now():             the monotonic clock, for timers and ages;
//  - boottime_millis(): milliseconds that keep counting while the machine sleeps, for
//                       idleness and sleep detection;
//  - wall_now():        wall time, for what people read;
//  - stamp_millis():    milliseconds since the process base plus one (0 means never),
//                       for activity and probe stamps.
// sleep_until/sleep_for follow the same clock and are cancellable (asio slots).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kuvo-common/runtime/detail/wait_queue.h"

namespace kuvo_common::runtime {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual std::uint64_t boottime_millis() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::uint64_t stamp_millis() const = 0;

  // Resumes once now() >= deadline (at once when it already is).
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
  // As sleep_until, but a cancelled sleep ends with false instead of throwing: for a
  // select branch that loses nearly every round, where an exception each time costs.
  virtual asio::awaitable<bool> sleep_until_unless_cancelled(Instant deadline) = 0;
  asio::awaitable<void> sleep_for(Duration duration) { return sleep_until(now() + duration); }
};

// The system's clocks; sleeps are steady_timer waits on the caller's executor.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  std::uint64_t boottime_millis() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  std::uint64_t stamp_millis() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  asio::awaitable<bool> sleep_until_unless_cancelled(Instant deadline) override;
};

// A clock for tests: time stands still until advance(). All four readings move together
// by the same amount, except across a simulated suspend. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();

  Instant now() const override;
  std::uint64_t boottime_millis() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  std::uint64_t stamp_millis() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  asio::awaitable<bool> sleep_until_unless_cancelled(Instant deadline) override;

  // Moves time forward and wakes every sleeper whose deadline is now reached, earliest
  // deadline first (equal deadlines in the order they went to sleep). The wake-ups are
  // posted to the sleepers' executors.
  void advance(Duration duration);
  // A simulated suspend of the machine: the boot-time and wall readings move on, the
  // monotonic ones (now, stamps) stand still and no sleeper wakes.
  void suspend(Duration duration);
  // Sleepers currently parked, and the earliest of their deadlines (tests use these to
  // know that a coroutine has reached its sleep).
  std::size_t sleepers() const;
  std::optional<Instant> next_deadline() const;

 private:
  struct State {
    mutable std::mutex mutex;
    Duration elapsed{};
    Duration suspended{};
    detail::WaitList<bool> sleepers;
  };
  template <class Token>
  auto wait_until(Instant deadline, Token&& token);

  std::shared_ptr<State> state_;
};

}  // namespace kuvo_common::runtime
