/*
 * Exercises a coroutine mutex: queue order, passing the lock on past a cancelled or aborted
 * waiter, and exclusion between worker threads. The single-threaded cases start coroutines on a
 * Stepper and call settle() to let them run before state is checked. The others spawn on a
 * two-worker Runtime and collect the tasks with block_on(join()).
 */
#include "kuvo-common/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <vector>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using testing::is_ready;
using testing::Stepper;

// The guard lives in the coroutine frame, so the lock stays held until hold delivers a
// notification and the coroutine ends. Only the lock holder gets as far as waiting on hold, so one
// notify_one() ends exactly one turn.
asio::awaitable<void> take_turn(AsyncMutex& m, std::vector<int>& order, int id, Notify& hold) {
  auto guard = co_await m.lock();
  order.push_back(id);
  co_await hold.notified();
}

TEST(AsyncMutex, LockGoesStrictlyInArrivalOrder) {
  Stepper s;
  AsyncMutex m;
  Notify release;
  std::vector<int> order;
  auto first = s.start(take_turn(m, order, 1, release));
  auto second = s.start(take_turn(m, order, 2, release));
  auto third = s.start(take_turn(m, order, 3, release));
  s.settle();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(m.try_lock()) << "try_lock must not overtake the waiters";
  release.notify_one();
  s.settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  release.notify_one();
  s.settle();
  release.notify_one();
  s.settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

// The lock is handed to a waiter that loses a select before it resumes: it must pass
// on, not stay locked for ever.
TEST(AsyncMutex, CancelledLockPassesTheLockOn) {
  Stepper s;
  AsyncMutex m;
  Notify other;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // The objects are passed as parameters because those are kept in the coroutine frame; captures
  // would die with the temporary lambda.
  auto raced = s.start([](AsyncMutex& mx, Notify& n) -> asio::awaitable<std::size_t> {
    auto won = co_await select(mx.lock(), n.notified());
    co_return won.index();
  }(m, other));
  s.settle();
  other.notify_one();
  held->unlock();  // hands the lock to the select's waiter, which then loses
  s.settle();
  ASSERT_TRUE(is_ready(raced));
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaiterAbortedFromAnotherThreadLeavesTheQueue) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  AsyncMutex m;
  auto held = m.try_lock();
  auto waiter = (*runtime)->spawn([](AsyncMutex& mx) -> asio::awaitable<void> { co_await mx.lock(); }(m));
  // Joining at once means abort() has returned before the task is awaited, though it may land
  // before or after the waiter has queued.
  std::thread([&] { waiter.abort(); }).join();
  EXPECT_EQ((*runtime)->block_on(waiter.join()).error(), JoinError::Aborted);
  held->unlock();
  EXPECT_FALSE(m.is_locked()) << "the lock went to the aborted waiter";
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  AsyncMutex m;
  int counter = 0;  // guarded by m only
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back((*runtime)->spawn([](AsyncMutex& mx, int& c) -> asio::awaitable<void> {
      for (int i = 0; i < 1000; ++i) {
        auto g = co_await mx.lock();
        // The post between read and write lets other tasks run. With two tasks inside the lock,
        // both could read 5 and write 6, and the total would miss 4 * 1000.
        const int before = c;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        c = before + 1;
      }
    }(m, counter)));
  }
  for (auto& t : tasks) EXPECT_TRUE((*runtime)->block_on(t.join()));
  EXPECT_EQ(counter, 4000);
}

}  // namespace
}  // namespace kuvo_common::runtime
