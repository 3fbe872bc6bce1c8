/*
 * Checks that permits are neither lost nor invented, whether they are dropped, forgotten, queued
 * for, cancelled or closed off. The tests of ordering and closing step one thread by hand,
 * settling between actions so that the queue order is known. Those that need an abort from another
 * thread or real contention use a runtime with two workers. Most end by counting permits or by
 * letting another waiter take one.
 */
#include "kuvo-common/runtime/semaphore.h"

#include <gtest/gtest.h>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using testing::is_ready;
using testing::Stepper;

using Acquired = std::expected<SemaphorePermit, SemaphoreClosed>;

// Moves the permit into the caller's slot, so it stays held after this coroutine ends; left in the
// local, it would go back as the frame unwinds. Returns false, with the slot untouched, when the
// semaphore is closed.
asio::awaitable<bool> acquire_and_hold(Semaphore& s, std::size_t n, std::optional<SemaphorePermit>& out) {
  auto permit = co_await s.acquire(n);
  if (!permit) co_return false;
  out.emplace(std::move(*permit));
  co_return true;
}

TEST(Semaphore, PermitsComeBackWhenDroppedButNotWhenForgotten) {
  Semaphore s(2);
  {
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(s.try_acquire().error(), TryAcquireError::NoPermits);
    b->forget();
  }
  // Two were taken, b's was forgotten and a's came back: 2 - 2 + 1 = 1.
  EXPECT_EQ(s.available(), 1u);
  s.add_permits(1);
  EXPECT_EQ(s.available(), 2u);
}

TEST(Semaphore, WaitersAreServedInOrderAndABigOneHoldsBackTheRest) {
  Stepper st;
  Semaphore s(0);
  std::optional<SemaphorePermit> big, small;
  auto first = st.start(acquire_and_hold(s, 2, big));
  // Queues the big request before the small one is started, which fixes who is first.
  st.settle();
  auto second = st.start(acquire_and_hold(s, 1, small));
  st.settle();
  // One permit would satisfy the second waiter, but the first needs two and is at the head.
  s.add_permits(1);
  st.settle();
  EXPECT_FALSE(is_ready(first));
  EXPECT_FALSE(is_ready(second)) << "a later, smaller request overtook the first";
  EXPECT_EQ(s.try_acquire().error(), TryAcquireError::NoPermits);
  // Together with the one added before, this makes 3, exactly the 2 + 1 both waiters ask for.
  s.add_permits(2);
  st.settle();
  EXPECT_TRUE(is_ready(first) && is_ready(second));
  EXPECT_EQ(big->count(), 2u);
}

TEST(Semaphore, CloseWakesEveryWaiterWithAnError) {
  Stepper st;
  Semaphore s(0);
  std::optional<SemaphorePermit> p1, p2;
  auto a = st.start(acquire_and_hold(s, 1, p1));
  auto b = st.start(acquire_and_hold(s, 3, p2));
  st.settle();
  s.close();
  st.settle();
  ASSERT_TRUE(is_ready(a) && is_ready(b));
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  // No permits are left either, but the closed state takes precedence in the error.
  EXPECT_EQ(s.try_acquire().error(), TryAcquireError::Closed);
  std::optional<SemaphorePermit> p3;
  auto later = st.start(acquire_and_hold(s, 1, p3));
  st.settle();
  EXPECT_FALSE(later.get());
}

// A waiter cancelled while parked leaves; one cancelled after it was handed permits
// gives them back. Either way the next waiter gets them.
TEST(Semaphore, CancelledWaiterDoesNotSwallowAPermit) {
  Stepper st;
  Semaphore s(0);
  Semaphore other(0);
  auto raced = st.start([](Semaphore& a, Semaphore& b) -> asio::awaitable<std::size_t> {
    auto won = co_await select(a.acquire(), b.acquire());
    co_return won.index();
  }(s, other));
  // Both acquires must be parked before permits arrive. The two adds then happen with no step
  // between them, so both waiters are served before either branch resumes.
  st.settle();
  other.add_permits(1);  // this branch completes first...
  s.add_permits(1);      // ...and the permit handed to the loser must come back
  st.settle();
  ASSERT_TRUE(is_ready(raced));
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_EQ(s.available(), 1u);
}

// A big waiter at the head is cancelled: the smaller one behind it is served at once.
TEST(Semaphore, CancelledHeadWaiterUnblocksThoseBehind) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  Semaphore s(1);
  auto big = (*runtime)->spawn([](Semaphore& sem) -> asio::awaitable<void> { co_await sem.acquire(5); }(s));
  ASSERT_TRUE(testing::eventually([&] { return s.try_acquire().error() == TryAcquireError::NoPermits; }));
  auto small = (*runtime)->spawn([](Semaphore& sem) -> asio::awaitable<std::size_t> {
    auto p = co_await sem.acquire(1);
    co_return p ? p->count() : 0;
  }(s));
  // No permit is added after this: the single free one is enough for small as soon as the request
  // for five has left the queue.
  std::thread([&] { big.abort(); }).join();
  EXPECT_EQ((*runtime)->block_on(small.join()).value(), 1u);
  EXPECT_EQ((*runtime)->block_on(big.join()).error(), JoinError::Aborted);
}

// Cross-thread: tasks hammer a 3-permit semaphore; never more than 3 holders at once,
// and every permit is back at the end.
TEST(Semaphore, BoundsConcurrencyAcrossThreads) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  Semaphore s(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back((*runtime)->spawn(
        [](Semaphore& sem, std::atomic<int>& in, std::atomic<int>& peak) -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            auto p = co_await sem.acquire();
            const int now = ++in;
            int seen = peak.load();
            // Raises peak to now unless it is already as high. A failed exchange reloads seen:
            // with now 3 and seen 2, if another task stores 3 first, seen becomes 3 and the loop
            // ends.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Gives up the thread while holding the permit. Without this, two workers could have
            // at most two holders inside, and the limit of three would never be tested.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // Comes before p is destroyed at the end of the round, so a task is never counted
            // inside after its permit has gone back.
            --in;
          }
        }(s, inside, most)));
  }
  for (auto& t : tasks) EXPECT_TRUE((*runtime)->block_on(t.join()));
  EXPECT_LE(most, 3);
  EXPECT_EQ(s.available(), 3u);
}

}  // namespace
}  // namespace kuvo_common::runtime
