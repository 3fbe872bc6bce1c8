#include "src/core/thread/small_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

#include "src/core/loop/controller_slot.h"

namespace kuvo_client {
namespace {

TEST(SmallThread, RunsWithTheStackItAskedFor) {
  std::promise<std::size_t> stack;
  ASSERT_TRUE(start_detached_thread(kRequestThreadStack, [&stack] {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &size);
      ::pthread_attr_destroy(&attributes);
    }
    stack.set_value(size);
  }));
  auto size = stack.get_future();
  ASSERT_EQ(size.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(size.get(), kRequestThreadStack);
}

// A thread that cannot be made reports why and never runs its work.
TEST(SmallThread, RefusedThreadDropsItsWork) {
  bool ran = false;
  const auto started = start_detached_thread(1, [&ran] { ran = true; });  // below the minimum
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::errc::invalid_argument);
  EXPECT_FALSE(ran);
}

// The owner's end waits for threads still running: they are let go only once all of
// them run (by a helper the owner does not know), after the owner has begun to end.
TEST(JoinedSmallThreads, OwnersEndWaitsForItsThreads) {
  constexpr int kThreads = 3;
  // Shared: under a fault the threads outlive the test.
  struct Shared {
    std::atomic<int> running{0}, ended{0};
    std::promise<void> release;
  };
  auto shared = std::make_shared<Shared>();
  const std::shared_future<void> gate = shared->release.get_future().share();
  {
    JoinedSmallThreads owner(kRequestThreadStack);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(owner.start([] {}));  // finished ones are joined on the way
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(owner.start([shared, gate] {
        ++shared->running;
        (void)gate.wait_for(std::chrono::seconds(30));
        ++shared->ended;
      }));
    }
    ASSERT_TRUE(start_detached_thread(kRequestThreadStack, [shared] {
      while (shared->running.load() < kThreads) std::this_thread::yield();
      shared->release.set_value();
    }));
  }
  EXPECT_EQ(shared->ended.load(), kThreads) << "the owner ended before its threads";
  bool ran = false;
  JoinedSmallThreads refusing(1);  // a stack below the minimum: no thread can be made
  EXPECT_FALSE(refusing.start([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

struct FakeController {
  int value = 7;
};

TEST(ControllerSlot, OnlyTheInstallingThreadSeesTheController) {
  using Slot = ControllerSlot<FakeController>;
  auto controller = std::make_shared<FakeController>();
  Slot::install(controller);
  ASSERT_EQ(Slot::get(), controller);
  std::promise<bool> seen;
  ASSERT_TRUE(
      start_detached_thread(kRequestThreadStack, [&seen] { seen.set_value(Slot::get() != nullptr); }));
  auto other = seen.get_future();
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(other.get());
  Slot::clear();
  EXPECT_EQ(Slot::get(), nullptr);
}

}  // namespace
}  // namespace kuvo_client
