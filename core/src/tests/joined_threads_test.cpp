#include "core/src/threads/joined_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

// Each thread waits for the owner's stop (at most the test limit) and notes whether the
// stop came; the owner's end must ask and then wait, so every note is there at once.
TEST(JoinedThreads, EndingOwnerStopsAndWaitsForEveryThread) {
  constexpr int kThreads = 3;
  std::mutex lock;
  int stopped = 0, ended = 0;
  {
    JoinedThreads owner;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(owner.start([&](std::stop_token stop) {
        std::mutex wait_lock;
        std::condition_variable_any woken;
        std::unique_lock hold(wait_lock);
        (void)woken.wait_for(hold, stop, testing::kTestLimit, [] { return false; });
        const std::lock_guard count(lock);
        if (stop.stop_requested()) ++stopped;
        ++ended;
      }));
    }
  }
  EXPECT_EQ(ended, kThreads) << "the owner ended before its threads";
  EXPECT_EQ(stopped, kThreads) << "the owner did not ask its threads to stop";
}

TEST(JoinedThreads, NothingStartsOnceTheOwnerEnds) {
  JoinedThreads owner;
  bool ran = false;
  ASSERT_TRUE(owner.start([&](std::stop_token) { ran = true; }));
  // Finished threads are joined by the next start; many in a row must all run.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(owner.start([](std::stop_token) {}));
  owner.stop_and_join();
  EXPECT_TRUE(ran);
  bool late = false;
  EXPECT_FALSE(owner.start([&](std::stop_token) { late = true; }));
  owner.stop_and_join();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace kuvocore
