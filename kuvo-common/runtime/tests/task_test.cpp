#include "kuvo-common/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task_set.h"
#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::is_ready;
using testing::Stepper;

// Counts coroutines that have unwound (normally or by abort).
struct Unwound {
  std::atomic<int>& count;
  ~Unwound() { ++count; }
};

asio::awaitable<void> park(Notify& never, std::atomic<int>& unwound) {
  Unwound guard{unwound};
  co_await never.notified();
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create(2);
    ASSERT_TRUE(made);
    runtime = std::move(*made);
  }
  std::unique_ptr<Runtime> runtime;
};

TEST_F(TaskTest, JoinGivesTheValueOrHowTheTaskEnded) {
  auto value = runtime->spawn([]() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(runtime->block_on(value.join()), 42);

  auto failing = runtime->spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  EXPECT_EQ(runtime->block_on(failing.join()).error(), JoinError::Failed);

  Notify never;
  std::atomic<int> unwound{0};
  auto parked = runtime->spawn(park(never, unwound));
  parked.abort();
  EXPECT_EQ(runtime->block_on(parked.join()).error(), JoinError::Aborted);
  EXPECT_EQ(unwound, 1);
  EXPECT_TRUE(parked.is_finished());
}

TEST_F(TaskTest, DroppedHandleAbortsDetachedDoesNot) {
  Notify gate;
  std::atomic<int> unwound{0};
  { auto dropped = runtime->spawn(park(gate, unwound)); }
  EXPECT_TRUE(eventually([&] { return unwound == 1; }));

  std::atomic<int> detached_unwound{0};
  runtime->spawn(park(gate, detached_unwound)).detach();
  gate.notify_one();
  EXPECT_TRUE(eventually([&] { return detached_unwound == 1; }));
}

// abort() lands while the task is not parked in any wait (it only yields): the
// abort is kept and ends the task at its next wait.
TEST_F(TaskTest, AbortIsNotLostWhileTheTaskRuns) {
  std::atomic<int> turns{0};
  auto task = runtime->spawn([](std::atomic<int>& n) -> asio::awaitable<void> {
    for (;;) {
      ++n;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }(turns));
  ASSERT_TRUE(eventually([&] { return turns > 10; }));
  task.abort();
  EXPECT_EQ(runtime->block_on(task.join()).error(), JoinError::Aborted);
}

TEST_F(TaskTest, DroppedTaskSetCancelsAndReapsItsTasks) {
  Notify never;
  std::atomic<int> unwound{0};
  {
    TaskSet set(runtime->executor());
    for (int i = 0; i < 10; ++i) set.spawn(park(never, unwound));
    EXPECT_EQ(set.size(), 10u);
  }
  EXPECT_TRUE(eventually([&] { return unwound == 10; }));
}

TEST_F(TaskTest, TaskSetReapsFinishedTasksAndReportsEachEnd) {
  TaskSet set(runtime->executor());
  Notify go;
  std::atomic<int> unwound{0};
  set.spawn(park(go, unwound));
  set.spawn(park(go, unwound));
  auto reaper = [](TaskSet& s, Notify& n) -> asio::awaitable<int> {
    int reported = 0;
    n.notify_one();
    if (co_await s.join_next()) ++reported;
    n.notify_one();
    if (co_await s.join_next()) ++reported;
    if (co_await s.join_next()) ++reported;  // empty and nothing left: false at once
    co_return reported;
  };
  EXPECT_EQ(runtime->block_on(reaper(set, go)), 2);
  EXPECT_TRUE(set.empty());
}

TEST_F(TaskTest, AbortOfOneTaskInTheSet) {
  TaskSet set(runtime->executor());
  Notify never;
  std::atomic<int> first{0}, second{0};
  auto id = set.spawn(park(never, first));
  set.spawn(park(never, second));
  EXPECT_TRUE(set.abort(id));
  EXPECT_TRUE(eventually([&] { return set.size() == 1; }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(set.abort(id));
  set.abort_all();  // the task refers to this frame's locals: let it unwind first
  EXPECT_TRUE(eventually([&] { return second == 1; }));
}

// The overrunning task is aborted when the limit passes on the manual clock; one that
// ends in time gives its value.
// A handle kept past its runtime (a test fixture's member, a field dropped late) must
// neither touch the runtime's strands when it goes nor when it is aborted.
TEST(TaskLifetime, AHandleMayOutliveItsRuntime) {
  Notify never;
  std::atomic<int> unwound{0};
  Task<void> completed, parked, never_started;
  {
    auto made = Runtime::create(1);
    ASSERT_TRUE(made);
    std::unique_ptr<Runtime> runtime = std::move(*made);
    completed = runtime->spawn([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(eventually([&] { return completed.is_finished(); }));
    parked = runtime->spawn(park(never, unwound));
    // Spawned onto a bare context that never runs: its coroutine is destroyed unrun
    // with the context, and the handle only learns that the runtime went away.
    asio::io_context idle;
    never_started = spawn(idle.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  }
  EXPECT_TRUE(parked.is_finished()) << "the runtime's end aborts what still runs";
  EXPECT_EQ(unwound, 1);
  for (Task<void>* task : {&completed, &parked, &never_started}) task->abort();
  completed = Task<void>();
  parked = Task<void>();
  never_started = Task<void>();
}

TEST(TaskLimit, JoinWithLimitAbortsAnOverrunningTask) {
  Stepper s;
  ManualClock clock;
  Notify never;
  std::atomic<int> unwound{0};
  auto slow = spawn(s.context.get_executor(), park(never, unwound));
  auto joined =
      s.start([](Task<void>& t, ManualClock& c) -> asio::awaitable<std::optional<JoinResult<void>>> {
        co_return co_await t.join_with_limit(c, 2s);
      }(slow, clock));
  s.settle();
  clock.advance(1999ms);
  s.settle();
  EXPECT_FALSE(is_ready(joined));
  clock.advance(1ms);
  s.settle();
  ASSERT_TRUE(is_ready(joined));
  EXPECT_FALSE(joined.get().has_value());
  EXPECT_EQ(unwound, 1);

  auto quick = spawn(s.context.get_executor(), []() -> asio::awaitable<int> { co_return 7; }());
  auto in_time = s.start([](Task<int>& t, ManualClock& c) -> asio::awaitable<std::optional<JoinResult<int>>> {
    co_return co_await t.join_with_limit(c, 2s);
  }(quick, clock));
  s.settle();
  ASSERT_TRUE(is_ready(in_time));
  EXPECT_EQ(in_time.get().value().value(), 7);
}

TEST(TaskLimit, TaskSetJoinAllWithLimit) {
  Stepper s;
  ManualClock clock;
  Notify never;
  std::atomic<int> unwound{0};
  TaskSet set(s.context.get_executor());
  set.spawn(park(never, unwound));
  set.spawn([](ManualClock& c) -> asio::awaitable<void> { co_await c.sleep_for(1s); }(clock));
  auto all = s.start([](TaskSet& t, ManualClock& c) -> asio::awaitable<bool> {
    co_return co_await t.join_all_with_limit(c, 10s);
  }(set, clock));
  s.settle();
  clock.advance(1s);
  s.settle();
  EXPECT_EQ(set.size(), 1u);
  clock.advance(9s);
  s.settle();
  ASSERT_TRUE(is_ready(all));
  EXPECT_FALSE(all.get());
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(unwound, 1);
}

}  // namespace
}  // namespace kuvo_common::runtime
