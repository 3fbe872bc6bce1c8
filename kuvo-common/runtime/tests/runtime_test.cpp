/*
 * Runs the runtime from outside: each test creates one with one or two workers, spawns coroutines
 * on it and drives them from the test thread, mostly through block_on, which is also how join
 * results are read. Tasks refer to locals of the test body, so a test has to see them end, by a
 * join, a flag or shutdown, before it returns. Jobs that must block wait on a promise that the
 * test releases, which fixes the order of events without sleeping.
 */
#include "kuvo-common/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/spawn_blocking.h"
#include "kuvo-common/runtime/tests/test_support.h"
#include "kuvo-common/runtime/with_timeout.h"

namespace kuvo_common::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The buffer holds 15 characters and the terminator, the Linux limit for a thread name;
// "kuvo-blocking" takes 13. It starts zeroed, so it is a valid string even if nothing is written.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, WorkersAreNamedAndBlockOnRunsOnTheCallingThread) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->workers(), 2u);
  auto worker = (*runtime)->spawn([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
  EXPECT_EQ((*runtime)->block_on(worker.join()).value(), "kuvo");
  const auto main_id = std::this_thread::get_id();
  const auto ran_on = (*runtime)->block_on(
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(ran_on, main_id);
}

TEST(Runtime, BlockOnRethrows) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime);
  EXPECT_THROW((*runtime)->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("x");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen while
    // block_on's argument is built, and the test would pass without block_on running.
    co_return;
  }()),
               std::runtime_error);
}

// A blocking job holds a pool thread, not the only worker: the worker goes on serving.
TEST(Runtime, BlockingJobDoesNotHoldAWorker) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime);
  std::promise<void> release;
  // A shared_future can be copied, so the task and its job each hold their own handle on the gate.
  std::shared_future<void> released = release.get_future().share();
  auto blocked = (*runtime)->spawn([](std::shared_future<void> gate) -> asio::awaitable<std::string> {
    // The job is named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto job = [gate] {
      gate.wait();
      return thread_name();
    };
    co_return co_await spawn_blocking(std::move(job));
  }(released));
  // The single worker answers while the job blocks.
  auto [tx, rx] = channel<int>(1);
  auto echo = (*runtime)->spawn([](Sender<int> out) -> asio::awaitable<void> { co_await out.send(1); }(tx));
  // The receive runs on the test thread, so the 1 can only arrive if the worker was free to run
  // echo. A held worker would make this hang.
  EXPECT_EQ((*runtime)->block_on(rx.recv()), 1);
  EXPECT_FALSE(blocked.is_finished());
  release.set_value();
  auto name = (*runtime)->block_on(blocked.join());
  EXPECT_EQ(name.value(), "kuvo-blocking");
}

TEST(Runtime, SpawnBlockingResumesOnTheCallersExecutorAndCarriesExceptions) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto results = (*runtime)->block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto before = std::this_thread::get_id();
    // An empty job is enough: it forces a hop to another thread and back, and the ids on both
    // sides are compared.
    co_await spawn_blocking([] {});
    const bool same_thread = std::this_thread::get_id() == before;
    bool thrown = false;
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    co_return std::pair{same_thread, thrown};
  }());
  EXPECT_TRUE(results.first) << "block_on's coroutine must come back to the main thread";
  EXPECT_TRUE(results.second);
}

// A wait for a blocking job that is cancelled resumes at once; the job runs on.
TEST(Runtime, CancelledSpawnBlockingResumesAtOnce) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime);
  ManualClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_done{false};
  auto waiter = (*runtime)->spawn(
      [](ManualClock& c, std::shared_future<void> gate, std::atomic<bool>& done) -> asio::awaitable<bool> {
        auto job = [gate, &done] {
          gate.wait();
          done = true;
        };
        auto r = co_await with_timeout(c, 5s, spawn_blocking(std::move(job)));
        co_return r.has_value();
      }(clock, released, job_done));
  // The timeout must be parked on the clock before time moves, or the advance could pass before
  // there is a sleeper to wake.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(5s);
  // The join succeeds and carries false, the timeout, while the job is still held at the gate.
  EXPECT_EQ((*runtime)->block_on(waiter.join()).value(), false);
  EXPECT_FALSE(job_done);
  release.set_value();
  // The job writes to a local of this test, so the test may not return before the write.
  EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

// Shutdown aborts tasks that are still parked and returns.
TEST(Runtime, ShutdownEndsParkedTasks) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto never = std::make_shared<Notify>();
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i) {
    (*runtime)
        ->spawn([](std::shared_ptr<Notify> n, std::atomic<int>& count) -> asio::awaitable<void> {
          struct Count {
            std::atomic<int>& c;
            // Runs when the coroutine frame unwinds, so the count tells how many parked tasks are
            // really gone.
            ~Count() { ++c; }
          } guard{count};
          co_await n->notified();
        }(never, ended))
        .detach();
  }
  (*runtime)->shutdown();
  // Read without polling: all five frames must have unwound by the time shutdown returns.
  EXPECT_EQ(ended, 5);
}

}  // namespace
}  // namespace kuvo_common::runtime
