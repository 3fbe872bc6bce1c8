/*
 * Checks which branch select and select_biased let win, and what becomes of the losers. Most tests
 * step a single thread by hand: start a coroutine, settle until nothing more can run, then read
 * its future. The two about aborting and strands use a real runtime with two workers. The result's
 * index names the winner, and a losing branch must leave nothing behind: no parked sleep, no
 * permit taken, no message lost.
 */
#include "kuvo-common/runtime/select.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using namespace std::chrono_literals;
using testing::is_ready;
using testing::Stepper;

// With three branches always ready, each one wins within a bounded number of rounds
// (a fixed favourite would starve the others forever).
TEST(Select, EveryReadyBranchWinsInBoundedRounds) {
  Stepper s;
  auto [tx0, rx0] = channel<int>(1);
  auto [tx1, rx1] = channel<int>(1);
  auto [tx2, rx2] = channel<int>(1);
  constexpr int kRounds = 300;
  std::array<int, 3> first_win{-1, -1, -1};
  std::array<int, 3> wins{};
  for (int round = 0; round < kRounds; ++round) {
    // A loser's value stays in its channel, so the send into that full channel fails and is
    // ignored. Either way each channel holds one value when the select starts, and all three
    // branches are ready.
    tx0.try_send(0);
    tx1.try_send(1);
    tx2.try_send(2);
    auto won =
        s.start([](Receiver<int>& a, Receiver<int>& b, Receiver<int>& c) -> asio::awaitable<std::size_t> {
          auto r = co_await select(a.recv(), b.recv(), c.recv());
          co_return r.index();
        }(rx0, rx1, rx2));
    s.settle();
    // Has to stop the test here: get() on an unfinished future would block the only thread that
    // can finish it.
    ASSERT_TRUE(is_ready(won));
    const std::size_t i = won.get();
    if (first_win[i] < 0) first_win[i] = round;
    ++wins[i];
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(first_win[i], 0) << "branch " << i << " never won";
    // For a uniform pick the chance that a given branch misses 64 rounds is (2/3)^64, about 5 in
    // 10^12, so a failure here means bias and not bad luck.
    EXPECT_LT(first_win[i], 64) << "branch " << i;
    // 300 / 6 = 50 wins, half of the even share of 100, which leaves room for random spread.
    EXPECT_GT(wins[i], kRounds / 6) << "branch " << i;
  }
}

TEST(Select, BiasedPrefersTheFirstReadyBranch) {
  Stepper s;
  Notify a, b;
  for (int round = 0; round < 20; ++round) {
    // Both permits are stored before the select starts, so both branches are ready and only their
    // order can decide.
    a.notify_one();
    b.notify_one();
    auto won = s.start([](Notify& x, Notify& y) -> asio::awaitable<std::size_t> {
      auto r = co_await select_biased(x.notified(), y.notified());
      co_return r.index();
    }(a, b));
    s.settle();
    EXPECT_EQ(won.get(), 0u);
    // The loser's permit went back: take it so that the next round starts clean.
    auto drained = s.start([](Notify& y) -> asio::awaitable<void> { co_await y.notified(); }(b));
    s.settle();
    // Had the select kept the loser's permit, this wait would still be parked.
    EXPECT_TRUE(is_ready(drained));
  }
}

TEST(Select, ReturnsTheWinnersValueAndEndsTheLosers) {
  Stepper s;
  ManualClock clock;
  auto [tx, rx] = channel<std::string>(1);
  auto won = s.start([](Receiver<std::string>& r,
                        ManualClock& c) -> asio::awaitable<SelectResult<std::optional<std::string>, void>> {
    co_return co_await select(r.recv(), c.sleep_for(5s));
  }(rx, clock));
  s.settle();
  // Shows that both branches were started: the channel is empty, so the receive waits while the
  // sleep is parked on the clock.
  EXPECT_EQ(clock.sleepers(), 1u);
  ASSERT_TRUE(tx.try_send("hello"));
  s.settle();
  ASSERT_TRUE(is_ready(won));
  auto r = won.get();
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), "hello");
  EXPECT_EQ(clock.sleepers(), 0u) << "the losing sleep is still parked";
}

TEST(Select, ExceptionOfTheFirstBranchToEndIsRethrown) {
  Stepper s;
  Notify never;
  auto failed = s.start([](Notify& n) -> asio::awaitable<void> {
    co_await select(n.notified(), []() -> asio::awaitable<int> {
      throw std::runtime_error("branch failed");
      // Makes the lambda a coroutine, so the throw happens when select runs the branch and not
      // while its arguments are built.
      co_return 1;
    }());
  }(never));
  s.settle();
  ASSERT_TRUE(is_ready(failed));
  EXPECT_THROW(failed.get(), std::runtime_error);
}

// Aborting the task that waits in select cancels every branch; none keeps anything.
TEST(Select, AbortCancelsEveryBranch) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  Notify a;
  auto [tx, rx] = channel<int>(4);
  auto task = (*runtime)->spawn([](Notify& n, Receiver<int>& r) -> asio::awaitable<void> {
    co_await select(n.notified(), r.recv());
  }(a, rx));
  // Nothing waits for the task to park first, so the abort may land before or during the select;
  // the outcome must be the same.
  std::thread([&] { task.abort(); }).join();
  // Joining first makes sure the branches have ended; otherwise the permit and the value sent
  // below could still meet a waiter on its way out.
  EXPECT_EQ((*runtime)->block_on(task.join()).error(), JoinError::Aborted);
  // Both primitives still serve the next waiter.
  a.notify_one();
  ASSERT_TRUE(tx.try_send(9));
  auto after = (*runtime)->block_on([](Notify& n, Receiver<int>& r) -> asio::awaitable<std::optional<int>> {
    co_await n.notified();
    co_return co_await r.recv();
  }(a, rx));
  EXPECT_EQ(after, 9);
}

// Tasks run on a strand over the io_context's own executor (the fast hand-off), and a
// select's branches run inside it: branch code never runs beside the task's own.
TEST(Select, BranchesRunInsideTheWaitingTasksStrand) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto task = (*runtime)->spawn([]() -> asio::awaitable<int> {
    const asio::any_io_executor task_executor = co_await asio::this_coro::executor;
    // Recovers the concrete strand from the type-erased executor; null if the task runs on some
    // other kind. The pointer refers into task_executor, which lives in this frame until the
    // select is over.
    const auto* strand = detail::target_as<detail::TaskStrand>(task_executor);
    // -1 keeps a wrong executor type apart from 0, a branch that ran outside the strand.
    if (!strand) co_return -1;
    auto inside = [](const detail::TaskStrand* task_strand) -> asio::awaitable<bool> {
      co_await asio::post(co_await asio::this_coro::executor,
                          asio::use_awaitable);  // a round through the scheduler
      co_return task_strand->running_in_this_thread();
    };
    auto won = co_await select(inside(strand), inside(strand));
    // Either branch may win, so the winner's slot is read; true becomes the 1 expected below.
    co_return won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
  }());
  EXPECT_EQ((*runtime)->block_on(task.join()), 1);
}

// The quiet waits end a lost round with false instead of an exception (the loser goes
// on after its wait), and still report a real wake-up as true.
TEST(Select, QuietWaitsLoseWithoutThrowing) {
  Stepper s;
  Notify notify;
  ManualClock manual;
  // Its wait is set an hour ahead, so within this test only cancellation can end it.
  SystemClock system;
  using Wait = std::function<asio::awaitable<bool>()>;
  const std::array<std::pair<const char*, Wait>, 3> waits{{
      {"notify", [&] { return notify.notified_unless_cancelled(); }},
      {"manual clock", [&] { return manual.sleep_until_unless_cancelled(manual.now() + 1s); }},
      {"system clock", [&] { return system.sleep_until_unless_cancelled(system.now() + 1h); }},
  }};
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    // Stays empty if the wait throws or never ends, so the check below can tell both from a quiet
    // false.
    std::optional<bool> loser;
    auto [tx, rx] = channel<int>(1);
    auto raced =
        s.start([](Wait w, Receiver<int>& r, std::optional<bool>& out) -> asio::awaitable<std::size_t> {
          // Takes the function by value, which keeps the callable and its captures alive in this
          // frame for as long as the wait it made is running.
          auto quiet = [](Wait fn, std::optional<bool>& result) -> asio::awaitable<void> {
            result = co_await fn();
          };
          auto won = co_await select(r.recv(), quiet(std::move(w), out));
          co_return won.index();
        }(wait, rx, loser));
    // Parks both branches before the send, so that the quiet wait is cancelled in mid-wait and not
    // before it began.
    s.settle();
    tx.try_send(1);
    s.settle();
    ASSERT_TRUE(is_ready(raced));
    EXPECT_EQ(raced.get(), 0u);
    EXPECT_EQ(loser, false) << "the cancelled wait threw instead of ending with false";
  }
  EXPECT_EQ(manual.sleepers(), 0u);

  // Also shows that the cancelled wait above left no entry behind that would take this wake-up.
  auto woken = s.start(notify.notified_unless_cancelled());
  notify.notify_one();
  auto due = s.start(manual.sleep_until_unless_cancelled(manual.now() + 1s));
  // Parks the sleep first, so the advance has to wake a waiter and not merely find the deadline
  // passed.
  s.settle();
  manual.advance(1s);
  s.settle();
  ASSERT_TRUE(is_ready(woken) && is_ready(due));
  EXPECT_TRUE(woken.get());
  EXPECT_TRUE(due.get());
}

}  // namespace
}  // namespace kuvo_common::runtime
