/*
 * Checks both ways a wait can end, by deadline and by condition, on the manual clock with a second
 * thread and on the steady clock directly.
 */
#include "core/src/clock/wait_clock.h"

#include <gtest/gtest.h>

#include <future>

namespace kuvocore {
namespace {

TEST(ManualWaitClock, AWaitEndsAtItsDeadlineOrWhenItsConditionHolds) {
  ManualWaitClock clock;
  std::mutex lock;
  std::condition_variable signal;
  bool done = false;

  auto timed_out = std::async(std::launch::async, [&] {
    std::unique_lock hold(lock);
    return clock.wait_for(hold, signal, std::chrono::seconds(5), [&] { return done; });
  });
  // The deadline is taken from now() when the wait starts. Advancing 4 s before that would put it
  // at 9 s, and the later step to 5 s would not end the wait.
  clock.await_waiters(1);
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(timed_out.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(timed_out.get());

  auto satisfied = std::async(std::launch::async, [&] {
    std::unique_lock hold(lock);
    return clock.wait_for(hold, signal, std::chrono::seconds(5), [&] { return done; });
  });
  // The clock stands at 5 s and this deadline at 10 s, so only `done` can end the wait.
  clock.await_waiters(1);
  {
    const std::lock_guard hold(lock);
    done = true;
  }
  signal.notify_all();
  EXPECT_TRUE(satisfied.get());
}

TEST(SteadyWaitClock, AWaitForAConditionAlreadyTrueDoesNotBlock) {
  SteadyWaitClock clock;
  std::mutex lock;
  std::condition_variable signal;
  std::unique_lock hold(lock);
  EXPECT_TRUE(clock.wait_for(hold, signal, std::chrono::hours(1), [] { return true; }));
  EXPECT_FALSE(clock.wait_for(hold, signal, std::chrono::milliseconds(1), [] { return false; }));
}

}  // namespace
}  // namespace kuvocore
