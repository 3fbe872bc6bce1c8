/*
 * Checks two timer services that hand out the same kind of timer handle: a manual one, whose time
 * moves only when the test calls advance, and one running on a real Qt event loop. The manual
 * tests compare one string recording which callback ran and when, so order and timing are checked
 * together.
 */
#include "src/core/loop/manual_timer_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <string>
#include "src/core/tests/test_application.h"

#include "src/core/loop/qt_timer_service.h"

namespace kuvo_client {
namespace {

using namespace std::chrono_literals;

// The clock is declared before the service, which is initialised with it. Callbacks from note()
// keep a pointer to this object, so it must outlive their timers.
struct ManualTimers {
  ManualClock clock;
  ManualTimerService service{clock};
  std::string fired;

  std::chrono::milliseconds now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now().time_since_epoch());
  }
  std::function<void()> note(std::string name) {
    return [this, name] { fired += fmt::format("{}@{} ", name, now().count()); };
  }
};

TEST(ManualTimerService, SingleRepeatingRearmAndStop) {
  ManualTimers t;
  auto single = t.service.make_timer();
  auto repeating = t.service.make_timer();
  single->start_single(100ms, t.note("s"));
  repeating->start_repeating(40ms, t.note("r"));
  t.service.advance(90ms);
  EXPECT_EQ(t.fired, "r@40 r@80 ");
  // Arming again replaces the pending expiry: 100 ms from now, not at 100.
  single->start_single(100ms, t.note("s2"));
  t.service.advance(50ms);
  EXPECT_TRUE(single->active());
  t.service.advance(50ms);
  EXPECT_EQ(t.fired, "r@40 r@80 r@120 r@160 s2@190 ");
  EXPECT_FALSE(single->active());
  repeating->stop();
  t.service.advance(1000ms);
  EXPECT_EQ(t.fired, "r@40 r@80 r@120 r@160 s2@190 ");
  EXPECT_EQ(t.service.pending(), 0u);
}

// A callback may stop or re-arm its own timer or another, and a dropped handle never fires.
TEST(ManualTimerService, CallbacksChangeTimers) {
  ManualTimers t;
  auto first = t.service.make_timer();
  auto second = t.service.make_timer();
  auto third = t.service.make_timer();
  // During a callback the clock shows that timer's expiry, not the end of the advance: second is
  // armed at 10 and fires at 15, within the same advance to 100.
  first->start_repeating(10ms, [&] {
    t.fired += "first ";
    first->stop();
    second->start_single(5ms, t.note("second"));
  });
  third->start_single(12ms, t.note("third"));
  third.reset();
  t.service.advance(100ms);
  EXPECT_EQ(t.fired, "first second@15 ");
  EXPECT_EQ(t.now(), 100ms);
}

// The Qt service in a real event loop: re-arming replaces, and stop holds.
TEST(QtTimerService, RearmReplacesAndStopHolds) {
  testing::TestApplication application;
  QCoreApplication& app = application.get();
  QtTimerService service;
  auto timer = service.make_timer();
  auto stopped = service.make_timer();
  int fired = 0;
  bool stopped_fired = false;
  // The replaced callback would add 100, so a stale expiry cannot pass for a repeat.
  timer->start_single(5ms, [&] { fired += 100; });
  timer->start_repeating(1ms, [&] {
    if (++fired == 3) {
      timer->stop();
      // The loop runs on for 20 ms after the stop, giving a timer that wrongly survived time to
      // fire and spoil the counts.
      QTimer::singleShot(20, &app, [] { QCoreApplication::exit(0); });
    }
  });
  stopped->start_single(1ms, [&] { stopped_fired = true; });
  stopped->stop();
  QTimer::singleShot(30'000, &app, [] { QCoreApplication::exit(1); });  // a fault ends the test
  EXPECT_EQ(app.exec(), 0);
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(stopped_fired);
  EXPECT_FALSE(timer->active());
}

}  // namespace
}  // namespace kuvo_client
