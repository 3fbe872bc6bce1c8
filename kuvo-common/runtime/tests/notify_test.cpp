/*
 * Exercises a notification primitive that wakes one waiter, or keeps a single permit when nobody
 * waits. Coroutines are started on a Stepper and settled, so that a ready future means woken and
 * an unready one means still parked. The abort test uses a Runtime with two workers instead, as
 * cancellation there comes from another thread.
 */
#include "kuvo-common/runtime/notify.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using testing::eventually;
using testing::is_ready;
using testing::Stepper;

asio::awaitable<void> wait_on(Notify& n) { co_await n.notified(); }

TEST(Notify, NotificationWithoutWaiterIsKeptAsOnePermit) {
  Stepper s;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  auto first = s.start(wait_on(n));
  s.settle();
  EXPECT_TRUE(is_ready(first));
  // The first waiter used up the only permit, so this one parks until a new notification arrives.
  auto second = s.start(wait_on(n));
  s.settle();
  EXPECT_FALSE(is_ready(second));
  n.notify_one();
  s.settle();
  EXPECT_TRUE(is_ready(second));
}

TEST(Notify, WakesWaitersInArrivalOrderOneAtATime) {
  Stepper s;
  Notify n;
  std::vector<int> order;
  auto waiter = [](Notify& notify, std::vector<int>& log, int id) -> asio::awaitable<void> {
    co_await notify.notified();
    log.push_back(id);
  };
  auto a = s.start(waiter(n, order, 1));
  // Settling here parks waiter 1 before waiter 2 starts, so the expected wake order is fixed.
  s.settle();
  auto b = s.start(waiter(n, order, 2));
  s.settle();
  n.notify_one();
  s.settle();
  EXPECT_EQ(order, std::vector<int>{1});
  n.notify_one();
  s.settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The waiter was woken, but lost a select before it could resume: the wake-up is
// passed on, here into the permit.
TEST(Notify, WakeUpOfACancelledWaiterIsNotLost) {
  Stepper s;
  Notify n;
  Notify other;
  auto raced = s.start([](Notify& a, Notify& b) -> asio::awaitable<std::size_t> {
    auto won = co_await select(a.notified(), b.notified());
    co_return won.index();
  }(n, other));
  s.settle();
  other.notify_one();  // its completion is queued first
  n.notify_one();      // n's waiter is woken too, before it runs
  s.settle();
  ASSERT_TRUE(is_ready(raced));
  EXPECT_EQ(raced.get(), 1u);
  // No notification is sent after the race, so this waiter can finish only on the wake-up the
  // loser gave back.
  auto next = s.start(wait_on(n));
  s.settle();
  EXPECT_TRUE(is_ready(next)) << "the wake-up given to the loser went missing";
}

// A waiter cancelled from another thread ends at once, and does not swallow the next
// notification.
TEST(Notify, AbortFromAnotherThreadWakesTheWaiter) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  Notify n;
  // Atomic because the task would set it on a worker while the test thread reads it.
  std::atomic<bool> resumed{false};
  auto task = (*runtime)->spawn([](Notify& notify, std::atomic<bool>& flag) -> asio::awaitable<void> {
    co_await notify.notified();
    flag = true;
  }(n, resumed));
  std::thread([&] { task.abort(); }).join();
  auto ended = (*runtime)->block_on(task.join());
  EXPECT_EQ(ended.error(), JoinError::Aborted);
  EXPECT_FALSE(resumed);
  // Were the aborted waiter still queued, it would take this notification, and the block_on below
  // would not return.
  n.notify_one();
  auto next = (*runtime)->spawn(wait_on(n));
  EXPECT_TRUE((*runtime)->block_on(next.join()));
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  Stepper s;
  Notify n;
  auto a = s.start(wait_on(n));
  auto b = s.start(wait_on(n));
  s.settle();
  n.notify_waiters();
  s.settle();
  EXPECT_TRUE(is_ready(a) && is_ready(b));
  // Unlike notify_one(), waking the waiters leaves no permit behind, so a later arrival parks.
  auto c = s.start(wait_on(n));
  s.settle();
  EXPECT_FALSE(is_ready(c));
  n.notify_one();
  s.settle();
  EXPECT_TRUE(is_ready(c));
}

}  // namespace
}  // namespace kuvo_common::runtime
