#include "src/core/thread/small_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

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
