/*
 * Checks the window handle's limits and the headless window that stands in for a real one. The
 * first test upgrades one handle on its own thread, on another thread and after the window is
 * gone. The second sends requests through the host and the native window, then compares the
 * recorded log, whose order counts.
 */
#include <gtest/gtest.h>

#include <future>

#include "src/core/thread/small_thread.h"
#include "src/core/window/headless_window_host.h"

namespace kuvo_client {
namespace {

// The handle gives the window only on the thread that made it and only while it exists.
TEST(MainWindowHandle, FailsOffItsThreadAndOnceTheWindowIsGone) {
  HeadlessWindowHost host;
  std::shared_ptr<MainWindow> window = host.new_main_window();
  const MainWindowHandle handle(window);
  EXPECT_EQ(handle.upgrade(), window);
  // Carries the answer back, so the check itself runs on the test's thread.
  std::promise<bool> elsewhere;
  ASSERT_TRUE(
      start_detached_thread(kRequestThreadStack, [&] { elsewhere.set_value(handle.upgrade() != nullptr); }));
  auto seen = elsewhere.get_future();
  // The wait is bounded: a thread that never answers fails the test instead of hanging it.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(seen.get());
  // Drops the test's own reference; the null that follows shows that neither host nor handle keeps
  // the window alive.
  window.reset();
  EXPECT_EQ(handle.upgrade(), nullptr);
  EXPECT_EQ(MainWindowHandle().upgrade(), nullptr);
}

TEST(HeadlessWindowHost, RecordsWhatTheCoreAsksOfTheWindow) {
  HeadlessWindowHost host;
  auto window = std::static_pointer_cast<HeadlessMainWindow>(host.new_main_window());
  ASSERT_TRUE(host.create_main_window_adapter(*window));
  // A second call succeeds but makes no second adapter.
  ASSERT_TRUE(host.create_main_window_adapter(*window));
  EXPECT_EQ(host.adapters_created(), 1);
  EXPECT_FALSE(window->native_window().is_visible());
  ASSERT_TRUE(host.show_main_window(*window));
  RecordedNativeWindow& native = window->native_window();
  native.set_outer_position({10, -20});
  native.request_inner_size({700, 900});
  native.minimise();
  // Minimised and visible are separate states, so both hold at once.
  EXPECT_TRUE(native.is_visible());
  EXPECT_TRUE(native.is_minimised());
  EXPECT_EQ(native.outer_position(), QPoint(10, -20));
  EXPECT_EQ(native.requests(),
            QStringList({"show", "set_outer_position 10 -20", "request_inner_size 700 900", "minimise"}));
  window->set_login_number_input("1234 5678");
  EXPECT_EQ(window->login_number_input(), "1234 5678");
  EXPECT_EQ(window->invite_code_input(), "");
  EXPECT_EQ(window->app_state().screen(), "welcome");
}

}  // namespace
}  // namespace kuvo_client
