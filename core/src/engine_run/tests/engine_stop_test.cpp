#include "core/src/engine_run/engine_stop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/src/engine_run/tests/engine_harness.h"

namespace kuvocore::testing {
namespace {

constexpr std::string_view kKilling = "[vpn] движок не завершился за отведённое время — убиваем";

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(EngineStop, OrderlyStopClosesInputAndEndsTheRun) {
  EngineHarness harness;
  CapturedStderr captured;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  const RunStopFlag flag = harness.run_stop();
  stop_run(*harness.vpn, harness.env);
  EXPECT_TRUE(flag->load());
  {
    const std::lock_guard hold(harness.vpn->mutex);
    EXPECT_FALSE(harness.vpn->state.engine.has_value());
    EXPECT_FALSE(harness.vpn->state.control.has_value());
    // Kept for a later reload.
    EXPECT_EQ(harness.vpn->state.secret, harness.secret);
  }
  EXPECT_TRUE(EngineHarness::eventually([&] { return harness.records("stopped").size() == 1; }));
  EXPECT_FALSE(contains(captured.lines(), kKilling));
  EXPECT_TRUE(harness.records("restore").empty());
  // Nothing to stop any more.
  stop_run(*harness.vpn, harness.env);
}

// An engine that answers the end of its input with the stopped line and then takes its
// time to exit: the stop hands it to a reaper and returns without waiting.
TEST(EngineStop, StoppedLineHandsTheChildToTheReaper) {
  EngineHarness harness;
  const auto script = harness.dir / "slow-exit.sh";
  std::ofstream(script) << "#!/bin/sh\nread line\necho '{\"kind\":\"stopped\",\"ok\":true}'\nexec sleep 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EngineProcess engine = harness.spawn_engine(script.string(), {});

  CapturedStderr captured;
  const auto began = harness.clock->now();
  bool killed = true;
  {
    ClockTicker ticker(*harness.clock, milliseconds(1));
    killed = stop_engine(engine, harness.env);
  }
  EXPECT_FALSE(killed);
  EXPECT_FALSE(engine.child.has_value());
  EXPECT_LT(harness.clock->now() - began, seconds(3));
  EXPECT_FALSE(contains(captured.lines(), kKilling));
}

TEST(EngineStop, EngineIgnoringItsEndOfInputIsKilledAfterFiveSecondsThenRestored) {
  EngineHarness harness("ignore-eof");
  CapturedStderr captured;
  harness.tick(milliseconds(5));
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  const auto began = harness.clock->now();
  stop_run(*harness.vpn, harness.env);
  EXPECT_GE(harness.clock->now() - began, seconds(5));
  EXPECT_TRUE(contains(captured.lines(), kKilling));
  // A killed engine may have left the names handed over: --restore has run, and ended.
  const auto restores = harness.records("restore");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0]["argv"], nlohmann::json({harness.engine, "--restore"}));
  EXPECT_EQ(harness.records("eof").size(), 1u);
}

TEST(EngineStop, ManyRunsLeaveNoDescriptorBehind) {
  EngineHarness harness;
  harness.tick(milliseconds(1));
  // One run first, so that whatever the first run opens for good (the log, libraries)
  // is counted in the baseline.
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  stop_run(*harness.vpn, harness.env);
  ASSERT_TRUE(EngineHarness::eventually([&] { return harness.records("stopped").size() == 1; }));
  // Its reader threads close their pipe ends once the engine has gone.
  std::this_thread::sleep_for(milliseconds(300));
  const std::size_t baseline = open_descriptor_count();
  for (int run = 0; run < 50; ++run) {
    ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{})) << "run " << run;
    stop_run(*harness.vpn, harness.env);
  }
  EXPECT_TRUE(EngineHarness::eventually([&] { return open_descriptor_count() <= baseline; }))
      << open_descriptor_count() << " open, " << baseline << " before";
}

}  // namespace
}  // namespace kuvocore::testing
