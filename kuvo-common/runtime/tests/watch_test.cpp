/*
 * Checks which changes a receiver reports, stepping each wait by hand: start changed(), send or
 * close, settle, then read the future. What decides is the version a receiver has seen against the
 * current one, not whether the value differs.
 */
#include "kuvo-common/runtime/watch.h"

#include <gtest/gtest.h>

#include <string>

#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using testing::is_ready;
using testing::Stepper;

asio::awaitable<bool> changed(WatchReceiver<int>& r) { co_return co_await r.changed(); }

TEST(Watch, SubscriberSeesOnlyChangesAfterItSubscribed) {
  Stepper s;
  auto [tx, first] = watch<int>(0);
  // Makes version 1 before the second receiver exists: first has still seen 0, while late starts
  // at 1.
  tx.send(1);
  auto late = tx.subscribe();
  EXPECT_TRUE(first.has_changed());
  EXPECT_FALSE(late.has_changed());
  auto f = s.start(changed(first));
  auto l = s.start(changed(late));
  s.settle();
  EXPECT_TRUE(is_ready(f)) << "the first receiver has not seen version 1";
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(is_ready(l));
  tx.send(2);
  s.settle();
  ASSERT_TRUE(is_ready(l));
  EXPECT_TRUE(l.get());
  EXPECT_EQ(late.get(), 2);
}

TEST(Watch, UnchangedModifyWakesNobody) {
  Stepper s;
  auto [tx, rx] = watch<std::string>("a");
  auto wait = s.start(
      [](WatchReceiver<std::string>& r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx));
  s.settle();
  // Returning false leaves the version alone, so the parked wait is not woken.
  EXPECT_FALSE(tx.send_modify([](std::string&) { return false; }));
  s.settle();
  EXPECT_FALSE(is_ready(wait));
  EXPECT_TRUE(tx.send_modify([](std::string& v) {
    v += "b";
    return true;
  }));
  s.settle();
  EXPECT_TRUE(wait.get());
  EXPECT_EQ(rx.get(), "ab");
}

TEST(Watch, ClosingWakesSubscribersAfterTheLastChange) {
  Stepper s;
  auto [tx0, rx] = watch<int>(0);
  std::optional<WatchSender<int>> tx(std::move(tx0));
  auto waiting = s.start(changed(rx));
  s.settle();
  // The send and the close both happen before the waiter resumes, so one wake-up covers both; the
  // new version is reported first and the next call returns false.
  tx->send(5);
  tx.reset();
  s.settle();
  ASSERT_TRUE(is_ready(waiting));
  EXPECT_TRUE(waiting.get()) << "the change before the close comes first";
  auto after = s.start(changed(rx));
  s.settle();
  ASSERT_TRUE(is_ready(after));
  EXPECT_FALSE(after.get());
  EXPECT_EQ(rx.get(), 5);
}

}  // namespace
}  // namespace kuvo_common::runtime
