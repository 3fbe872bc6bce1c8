// The waker handle and the bell a stream's operations sleep on: a ring is never lost,
// whether it comes before the wait, from another thread, or after the bell's owner is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-transport/h2/until_ready.h"

namespace kuvo_transport {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::IoError;

TEST(Waker, CopiesCallOneTargetAndEmptyOnesSayFalse) {
  int calls = 0;
  Waker a = [&calls] { ++calls; };
  Waker b = a;
  a();
  b();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(b);
  EXPECT_FALSE(Waker{});
  Waker c = std::exchange(b, nullptr);
  EXPECT_FALSE(b);
  c();
  EXPECT_EQ(calls, 3);
}

TEST(Bell, ARingIsKeptUntilTheNextWaitAcrossOperations) {
  auto runtime = rt::Runtime::create(2).value();
  Bell bell;
  int polls = 0;
  Waker kept;
  runtime->block_on([&]() -> asio::awaitable<void> {
    // Rung by the poll itself, before the wait starts: the wait must not sleep.
    auto first = co_await until_ready<int>(bell, [&](const Waker& w) -> Poll<int> {
      if (++polls == 1) {
        kept = w;
        w();
        return std::nullopt;
      }
      return 1;
    });
    EXPECT_EQ(first.value(), 1);
    EXPECT_EQ(polls, 2);

    // A late ring of the first operation: the next one polls once more for nothing,
    // then still sleeps until its own ring, from another thread.
    kept();
    polls = 0;
    std::atomic<bool> ready = false;
    std::thread ringer;
    auto ring_later = [&ready](Waker w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ready.store(true);
      w();
    };
    auto second = co_await until_ready<int>(bell, [&](const Waker& w) -> Poll<int> {
      if (ready.load()) return 2;
      if (++polls == 1) ringer = std::thread(ring_later, w);
      return std::nullopt;
    });
    ringer.join();
    EXPECT_EQ(second.value(), 2);
  }());
}

TEST(Bell, AWakerOutlivesItsBell) {
  Waker kept;
  {
    Bell bell;
    kept = bell.waker();
  }
  kept();  // rings a bell nobody owns any more: nothing to do, nothing freed under it
  SUCCEED();
}

}  // namespace
}  // namespace kuvo_transport
