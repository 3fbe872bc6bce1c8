/*
 * Checks what goes on beside a started run: a monitor that notices the engine's death, and a
 * series of connection resets that the run's stop flag cuts short. The crash tests let the fake
 * engine die and follow the clean-up through the client events, the restore records and the log.
 * The reset tests compare clock times logged by the harness, so the delays are measured on the
 * manual clock and not in real time.
 */
#include "core/src/engine_run/engine_watch.h"

#include <gtest/gtest.h>

#include "core/src/engine_run/connection_reset.h"
#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/tests/engine_harness.h"

namespace kuvocore::testing {
namespace {

// Compared as a whole object, so a disconnected event that carries a message would not be counted.
const nlohmann::json kDisconnected = {{"event", "state"}, {"msg", ""}, {"state", "disconnected"}};

std::size_t count_of(const std::vector<nlohmann::json>& events, const nlohmann::json& wanted) {
  return static_cast<std::size_t>(std::ranges::count(events, wanted));
}

TEST(EngineWatch, CrashEndsTheRunRestoresNamesAndTellsTheClient) {
  EngineHarness harness("die=0.2");
  CapturedStderr captured;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  const RunStopFlag flag = harness.run_stop();
  // The checks below do not wait any more, so this event has to come last: by then the monitor has
  // raised the flag, cleared the run, finished --restore and logged both lines.
  ASSERT_TRUE(
      EngineHarness::eventually([&] { return count_of(harness.events->taken(), kDisconnected) == 1; }));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(harness.vpn->cleanup_pending.load());
  {
    const std::lock_guard hold(harness.vpn->mutex);
    EXPECT_FALSE(harness.vpn->state.engine.has_value());
    EXPECT_FALSE(harness.vpn->state.control.has_value());
  }
  const auto restores = harness.records("restore");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0]["argv"], nlohmann::json({harness.engine, "--restore"}));
  EXPECT_EQ(restores[0]["stdio"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
  const auto lines = captured.lines();
  const auto names_back = std::ranges::find(lines, "[vpn] имена системы возвращены после падения движка");
  const auto cut = std::ranges::find(
      lines,
      "[vpn] 🛑 Активное соединение с VPN разорвано со стороны "
      "движка.");
  // Both lines must be found before their order is compared: a missing second line would give
  // end(), which any found line precedes.
  ASSERT_NE(names_back, lines.end());
  ASSERT_NE(cut, lines.end());
  EXPECT_LT(names_back, cut);
}

TEST(EngineWatch, MonitorOfAnEarlierRunStaysSilent) {
  EngineHarness harness;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  // The next connect ends the run and starts another before the first monitor looks
  // again; the second engine dies later, and only its own monitor may say so.
  stop_run(*harness.vpn, harness.env);
  // Applies to the next spawn; the first engine has already been stopped in order, which adds no
  // restore record.
  harness.set_behaviour("die=0.5");
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  ASSERT_TRUE(
      EngineHarness::eventually([&] { return count_of(harness.events->taken(), kDisconnected) == 1; }));
  // Both monitors have looked several times since.
  const auto seen = harness.clock->now();
  ASSERT_TRUE(EngineHarness::eventually([&] { return harness.clock->now() - seen > seconds(2); }));
  EXPECT_EQ(count_of(harness.events->taken(), kDisconnected), 1u);
  EXPECT_EQ(harness.records("restore").size(), 1u);
}

TEST(ConnectionReset, ResetsFollowTheStartAtFixedTimes) {
  EngineHarness harness;
  harness.tick(milliseconds(2));
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  // At 2 ms per real millisecond the last reset, 5.9 s on, comes after about three real seconds,
  // well within the limit of eventually().
  ASSERT_TRUE(EngineHarness::eventually([&] { return harness.resets->taken().size() == 4; }));
  const auto times = harness.resets->taken();
  // The immediate one, then 0.4, 1.9 and 5.9 s after it.
  const std::vector<milliseconds> expected = {milliseconds(400), milliseconds(1900), milliseconds(5900)};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto after = std::chrono::duration_cast<milliseconds>(times[i + 1] - times[0]);
    EXPECT_GE(after, expected[i]);
    EXPECT_LT(after, expected[i] + milliseconds(250)) << "reset " << i + 1;
  }
}

// The series is run without an engine and without the immediate reset, so its first entry falls at
// 0.4 s. The flag is raised at about 1 s, before the next one is due at 1.9 s.
TEST(ConnectionReset, StopAfterOneSecondLeavesOnlyTheFirstReset) {
  EngineHarness harness;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto began = harness.clock->now();
  harness.tick(milliseconds(2));
  std::thread resets(repeat_connection_reset, RoutePlan{}, flag, harness.env);
  ASSERT_TRUE(EngineHarness::eventually([&] { return harness.clock->now() - began >= seconds(1); }));
  *flag = true;
  resets.join();
  const auto times = harness.resets->taken();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - began, milliseconds(400));
}

TEST(ConnectionReset, SleepEndsEarlyOnlyWhenStopped) {
  auto clock = std::make_shared<ManualWaitClock>();
  std::atomic<bool> stop{true};
  // No ticker runs yet, so a flag that is already set has to end the sleep without the clock
  // moving at all. The result is true when stopped and false when the full time has passed.
  EXPECT_TRUE(sleep_unless_stopped(stop, seconds(10), *clock));
  stop = false;
  ClockTicker ticker(*clock, milliseconds(10));
  const auto began = clock->now();
  EXPECT_FALSE(sleep_unless_stopped(stop, milliseconds(250), *clock));
  EXPECT_GE(clock->now() - began, milliseconds(250));
}

}  // namespace
}  // namespace kuvocore::testing
