#include "src/core/loop/qt_ui_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>
#include <vector>
#include "src/core/tests/test_application.h"

namespace kuvo_client {
namespace {

// Posts before the loop runs and after it ended are dropped; posts from eight threads
// all run on the UI thread, each thread's in its own order.
TEST(QtUiLoop, PostsRunOnTheUiThreadInEachThreadsOrder) {
  testing::TestApplication application;
  QCoreApplication& app = application.get();
  QtUiLoop loop;
  bool early_ran = false;
  EXPECT_FALSE(loop.post([&] { early_ran = true; }));

  constexpr int kThreads = 8;
  constexpr int kPosts = 2000;
  const auto ui_thread = std::this_thread::get_id();
  std::vector<int> next(kThreads, 0);
  int total = 0;
  bool in_order = true;
  bool on_ui_thread = true;
  std::vector<std::thread> threads;
  QTimer::singleShot(0, &app, [&] {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPosts; ++i) {
          loop.post([&, t, i] {
            on_ui_thread = on_ui_thread && std::this_thread::get_id() == ui_thread;
            in_order = in_order && next[t] == i;
            next[t] = i + 1;
            if (++total == kThreads * kPosts) loop.quit();
          });
        }
      });
    }
  });
  QTimer::singleShot(60'000, &app, [] { QCoreApplication::exit(1); });  // a fault ends the test
  EXPECT_EQ(loop.run(), 0);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total, kThreads * kPosts);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(on_ui_thread);
  EXPECT_FALSE(early_ran);

  bool late_ran = false;
  EXPECT_FALSE(loop.post([&] { late_ran = true; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(late_ran);
}

// A closure queued while the loop ran but not reached before it ended is dropped too.
TEST(QtUiLoop, ClosureLeftInTheQueueAtTheEndIsDropped) {
  testing::TestApplication application;
  QCoreApplication& app = application.get();
  QtUiLoop loop;
  bool ran = false;
  QTimer::singleShot(0, &app, [&] {
    loop.quit();
    loop.post([&] { ran = true; });
  });
  EXPECT_EQ(loop.run(), 0);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kuvo_client
