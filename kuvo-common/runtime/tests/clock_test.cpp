/*
 * Exercises the hand-driven clock, the timeout wrapper built on a clock, and briefly the real one.
 * ManualClock time moves only through advance() and suspend(), so exact deadlines can be checked
 * without waiting. After moving it, a test must settle the Stepper before woken coroutines have
 * run.
 */
#include "kuvo-common/runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/tests/test_support.h"
#include "kuvo-common/runtime/with_timeout.h"

namespace kuvo_common::runtime {
namespace {

using namespace std::chrono_literals;
using testing::is_ready;
using testing::Stepper;

TEST(ManualClock, ReadingsMoveTogether) {
  ManualClock clock;
  const auto t0 = clock.now();
  const auto boot0 = clock.boottime_millis();
  const auto wall0 = clock.wall_now();
  EXPECT_EQ(clock.stamp_millis(), 1u) << "stamps start at one: zero means never";
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_EQ(clock.boottime_millis() - boot0, 1500u);
  EXPECT_EQ(clock.wall_now() - wall0, 1500ms);
  EXPECT_EQ(clock.stamp_millis(), 1501u);
}

// A suspend leaves now() and the stamp where they were, so a sleep measured on now() gets no
// nearer to its deadline.
TEST(ManualClock, SuspendMovesOnlyBootAndWallTime) {
  ManualClock clock;
  const auto t0 = clock.now();
  const auto boot0 = clock.boottime_millis();
  const auto wall0 = clock.wall_now();
  clock.suspend(30s);
  EXPECT_EQ(clock.now(), t0);
  EXPECT_EQ(clock.stamp_millis(), 1u);
  EXPECT_EQ(clock.boottime_millis() - boot0, 30000u);
  EXPECT_EQ(clock.wall_now() - wall0, 30s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WakesSleepersInDeadlineOrderOnlyWhenDue) {
  Stepper s;
  ManualClock clock;
  std::vector<int> woke;
  auto sleeper = [](ManualClock& c, Clock::Duration d, std::vector<int>& log,
                    int id) -> asio::awaitable<void> {
    co_await c.sleep_for(d);
    log.push_back(id);
  };
  auto a = s.start(sleeper(clock, 800ms, woke, 800));
  auto b = s.start(sleeper(clock, 400ms, woke, 400));
  auto c = s.start(sleeper(clock, 10s, woke, 10000));
  // Same deadline as the sleeper logged as 400; the id 401 shows that equal deadlines wake in the
  // order they were started.
  auto d = s.start(sleeper(clock, 400ms, woke, 401));
  s.settle();
  EXPECT_EQ(clock.sleepers(), 4u);
  EXPECT_EQ(clock.next_deadline(), clock.now() + 400ms);
  clock.advance(399ms);
  s.settle();
  EXPECT_TRUE(woke.empty());
  // The clock is now at 1399ms, past both 400ms and 800ms, so a single jump must still wake the
  // sleepers by deadline and not by start order.
  clock.advance(1s);
  s.settle();
  EXPECT_EQ(woke, (std::vector<int>{400, 401, 800}));
  clock.advance(9s);
  s.settle();
  EXPECT_EQ(woke.back(), 10000);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, DeadlineInThePastDoesNotPark) {
  Stepper s;
  ManualClock clock;
  auto done =
      s.start([](ManualClock& c) -> asio::awaitable<void> { co_await c.sleep_until(c.now() - 1s); }(clock));
  s.settle();
  EXPECT_TRUE(is_ready(done));
}

TEST(WithTimeout, ValueBeforeTheLimitAndTimeoutAfterIt) {
  Stepper s;
  ManualClock clock;
  auto [tx, rx] = channel<int>(4);
  // The result has two layers: the outer expected tells a timeout from a finished receive, and the
  // inner optional is empty when the channel has ended.
  auto wait = [](ManualClock& c,
                 Receiver<int>& r) -> asio::awaitable<std::expected<std::optional<int>, TimedOut>> {
    co_return co_await with_timeout(c, 10s, r.recv());
  };

  auto in_time = s.start(wait(clock, rx));
  s.settle();
  clock.advance(9s);
  ASSERT_TRUE(tx.try_send(1));
  s.settle();
  ASSERT_TRUE(is_ready(in_time));
  EXPECT_EQ(in_time.get().value(), 1);
  EXPECT_EQ(clock.sleepers(), 0u) << "the limit's sleep is cancelled with the select";

  auto late = s.start(wait(clock, rx));
  s.settle();
  // Moving exactly to the limit is enough: a deadline equal to the current time counts as reached.
  clock.advance(10s);
  s.settle();
  ASSERT_TRUE(is_ready(late));
  EXPECT_FALSE(late.get().has_value());

  // The timed-out receive took nothing: the next value is there for the next receive.
  ASSERT_TRUE(tx.try_send(2));
  auto next = s.start(wait(clock, rx));
  s.settle();
  EXPECT_EQ(next.get().value(), 2);
}

TEST(SystemClock, ShortSleepEnds) {
  Stepper s;
  SystemClock clock;
  const auto start = clock.now();
  auto done = s.start(clock.sleep_for(1ms));
  // Real time has to pass here, so run() blocks until the timer has fired and no work is left.
  s.context.run();
  done.get();
  EXPECT_GE(clock.now() - start, 1ms);
  EXPECT_GE(clock.stamp_millis(), 1u);
}

}  // namespace
}  // namespace kuvo_common::runtime
