/*
 * Checks how starting the engine ends: in a kept run, in a failure with a kind and a message, or
 * in an order given up for a queued one or for the service's own stop. A test picks the fake
 * engine's behaviour, calls the harness's start() and compares the outcome with the service state,
 * the captured log and the engine's records. Environment variables have to be set before start(),
 * which spawns the engine. What other threads deliver is polled for.
 */
#include "core/src/engine_run/engine_start.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/restriction_hook.h"
#include "core/src/engine_run/tests/engine_harness.h"

namespace kuvocore::testing {
namespace {

// Expected both from an engine that says nothing and from one whose first line cannot be read; in
// the second case the detail goes to the log.
constexpr std::string_view kNoReport = "движок завершился, не отчитавшись о результате";

TEST(EngineStart, SilentEngineFailsTheStartAfterNinetySecondsAndIsKilled) {
  EngineHarness harness("silent");
  CapturedStderr captured;
  const auto began = harness.clock->now();
  StartOutcome outcome;
  {
    // start() blocks this thread, so the clock has to be moved from another. At 100 ms per real
    // millisecond the 95 s pass in about one real second.
    ClockTicker ticker(*harness.clock, milliseconds(100));
    outcome = harness.start();
  }
  EXPECT_EQ(outcome, StartOutcome(TunnelFailure{"start", std::string(kNoReport)}));
  // 90 s for the report, then up to 5 s for the stop that the silent engine ignores.
  EXPECT_GE(harness.clock->now() - began, seconds(95));
  EXPECT_TRUE(contains(captured.lines(), "[vpn] движок не завершился за отведённое время — убиваем"));
  EXPECT_FALSE(harness.vpn->engine_running());
}

struct FirstLineCase {
  std::string first_line;
  StartOutcome outcome;
  std::string logged;  // a line the start logs, or empty
};

// Blank lines before the report are skipped, and an array is read by position, so [true,"",""] is
// a success while ["ok"] is no report. A refusal without its fields falls back to kind "start" and
// an empty message. A repeated key or text after the object spoils the whole line, even though it
// says ok.
TEST(EngineStart, FirstStatusLineDecidesTheStart) {
  const std::vector<FirstLineCase> cases = {
      {R"({"ok":true})", EngineStarted{}, ""},
      {"\n  \n{\"ok\":true}", EngineStarted{}, ""},
      {R"(["ok"])", TunnelFailure{"start", std::string(kNoReport)}, ""},
      {R"([true,"",""])", EngineStarted{}, ""},
      {R"({"error":"x","kind":"config","ok":false})", TunnelFailure{"config", "x"}, ""},
      {R"({"ok":false})", TunnelFailure{"start", ""}, ""},
      {"garbage", TunnelFailure{"start", std::string(kNoReport)}, "garbage"},
      {R"({"ok":true,"ok":true})", TunnelFailure{"start", std::string(kNoReport)}, "duplicate field `ok`"},
      {R"({"ok":true} x)", TunnelFailure{"start", std::string(kNoReport)}, "{\"ok\":true} x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    EngineHarness harness("first-line");
    ::setenv("KUVO_FAKE_FIRST_LINE", c.first_line.c_str(), 1);
    CapturedStderr captured;
    harness.tick(milliseconds(10));
    EXPECT_EQ(harness.start(), c.outcome);
    EXPECT_EQ(harness.vpn->engine_running(), std::holds_alternative<EngineStarted>(c.outcome));
    if (!c.logged.empty()) {
      const auto lines = captured.lines();
      // The reason for the rejection stands inside the parentheses, so the fixed prefix and the
      // telling part are looked for separately.
      const bool found = std::ranges::any_of(lines, [&](const std::string& line) {
        return line.starts_with("[vpn] движок отдал неразборчивый отчёт (") &&
               line.find(c.logged) != std::string::npos;
      });
      EXPECT_TRUE(found) << "no unreadable-report line naming " << c.logged;
    }
  }
}

TEST(EngineStart, SuccessMakesTheRunAndTellsTheClient) {
  EngineHarness harness;
  CapturedStderr captured;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  {
    const std::lock_guard hold(harness.vpn->mutex);
    const WorkerState& state = harness.vpn->state;
    ASSERT_TRUE(state.control.has_value());
    EXPECT_EQ(state.control->secret, harness.secret);
    EXPECT_EQ(state.control->port, harness.port);
    EXPECT_EQ(state.secret, harness.secret);
    ASSERT_TRUE(state.run_stop);
    EXPECT_FALSE(state.run_stop->load());
  }
  EXPECT_EQ(harness.events->taken(),
            std::vector<nlohmann::json>(
                {{{"event", "state"}, {"msg", "✅ Туннель Kuvo успешно поднят."}, {"state", "connected"}}}));
  // Exactly one argument, the document; the log relayed with the engine prefix.
  const auto starts = harness.records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], nlohmann::json({harness.engine, harness.config}));
  // The engine's log lines, stamped with the time of day like the service's own.
  const std::regex stamped(R"((^|\n)\d\d:\d\d:\d\d \[engine\]    туннель поднят\n)");
  // The log is relayed beside the start, so the line may come after start() has returned.
  EXPECT_TRUE(EngineHarness::eventually([&] { return std::regex_search(captured.text(), stamped); }));
}

// No ticker runs here, so the manual clock stands still: these failures have to come back without
// waiting for time to pass on it.
TEST(EngineStart, FailuresBeforeAnythingRuns) {
  EngineHarness harness;
  const std::string missing = (harness.dir / "gone" / "kuvoengine").string();
  harness.env->engine_path = [missing] { return std::optional<std::string>(missing); };
  EXPECT_EQ(harness.start(), StartOutcome(TunnelFailure{"spawn", "движок не найден: " + missing}));

  harness.env->engine_path = [] { return std::optional<std::string>(); };
  EXPECT_EQ(harness.start(), StartOutcome(TunnelFailure{"spawn", "не удалось определить путь к движку"}));

  // A file that cannot be run: the spawn fails and a clean-up is due.
  const std::string plain = (harness.dir / "config.json").string();
  // Cleared first, so that the check at the end shows this failed spawn set it.
  harness.vpn->cleanup_pending = false;
  // The document exists, so the not-found failure does not apply, but it cannot be executed and
  // the spawn itself fails.
  harness.env->engine_path = [plain] { return std::optional<std::string>(plain); };
  const auto outcome = harness.start();
  ASSERT_TRUE(std::holds_alternative<TunnelFailure>(outcome));
  EXPECT_EQ(std::get<TunnelFailure>(outcome).kind, "spawn");
  EXPECT_TRUE(
      std::get<TunnelFailure>(outcome).message.starts_with("движок не запустился: Permission denied"));
  EXPECT_TRUE(harness.vpn->cleanup_pending.load());
}

TEST(EngineStart, QueuedOrderSupersedesWithoutSpawning) {
  EngineHarness harness;
  {
    const std::lock_guard hold(harness.vpn->mutex);
    harness.vpn->state.queue.emplace_back();
  }
  EXPECT_EQ(harness.start(), StartOutcome(OrderSuperseded{}));
  EXPECT_TRUE(harness.records("start").empty());
}

// The service began its own stop while the engine was coming up: the run is undone
// instead of kept, and the client hears of no tunnel.
TEST(EngineStart, AStartReportedAfterTheServiceStopBeganIsUndone) {
  EngineHarness harness("slow=2");
  harness.tick(milliseconds(1));
  auto starting = detached_async([&harness] { return harness.start(); });
  // Waiting for the engine's own record puts the stopping flag after the spawn, so the test covers
  // the undoing of a running engine and not a start given up beforehand.
  ASSERT_TRUE(EngineHarness::eventually([&] { return harness.records("start").size() == 1; }));
  {
    const std::lock_guard hold(harness.vpn->mutex);
    harness.vpn->state.stopping = true;
  }
  ASSERT_EQ(starting.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(starting.get(), StartOutcome(OrderSuperseded{}));
  EXPECT_FALSE(harness.vpn->engine_running());
  EXPECT_TRUE(harness.events->taken().empty());
  EXPECT_TRUE(EngineHarness::eventually([&] { return harness.records("stopped").size() == 1; }));
}

// The service's KUVO_ENGINE_LOG becomes KUVO_LOG in the engine. The service's own KUVO_LOG, here a
// file path, must not be passed on, and an unknown level such as "loud" leaves the engine without
// the variable.
TEST(EngineStart, EngineLogLevelComesFromTheServiceChoiceOnly) {
  struct Case {
    const char* engine_log;  // KUVO_ENGINE_LOG, or null
    const char* log;         // KUVO_LOG, or null
    nlohmann::json seen;     // KUVO_LOG in the engine, null when absent
  };
  const std::vector<Case> cases = {
      {"debug", nullptr, "debug"},
      {nullptr, "/home/user/.kuvo/client.log", nullptr},
      {"loud", "/home/user/.kuvo/client.log", nullptr},
  };
  for (const auto& c : cases) {
    EngineHarness harness;
    // Both variables are set or cleared on each pass, so that no value is left over from the case
    // before.
    c.engine_log ? ::setenv("KUVO_ENGINE_LOG", c.engine_log, 1) : ::unsetenv("KUVO_ENGINE_LOG");
    c.log ? ::setenv("KUVO_LOG", c.log, 1) : ::unsetenv("KUVO_LOG");
    harness.tick(milliseconds(1));
    ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
    const auto starts = harness.records("start");
    ASSERT_EQ(starts.size(), 1u);
    const auto& env = starts[0]["env"];
    EXPECT_EQ(env.contains("KUVO_LOG") ? env["KUVO_LOG"] : nlohmann::json(), c.seen);
  }
  ::unsetenv("KUVO_ENGINE_LOG");
  ::unsetenv("KUVO_LOG");
}

// A status line with code 9 is taken out and given to the hook; with 300 or -1 it stays an
// ordinary line, forwarded unchanged to the run's line queue, and the hook hears nothing.
TEST(EngineStart, RefusalCodesReachTheHookOnlyWhenValid) {
  struct Case {
    std::string code;
    bool refusal;
  };
  for (const Case& c : std::vector<Case>{{"9", true}, {"300", false}, {"-1", false}}) {
    SCOPED_TRACE(c.code);
    std::vector<int> heard;
    std::mutex heard_lock;
    set_restriction_hook([&](kuvo_common::Restriction code) {
      const std::lock_guard hold(heard_lock);
      heard.push_back(code);
    });
    EngineHarness harness("restriction=" + c.code);
    CapturedStderr captured;
    harness.tick(milliseconds(1));
    ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
    const std::string forwarded = R"({"code":)" + c.code + R"(,"kind":"restriction","ok":true})";
    if (c.refusal) {
      // The reader logs the refusal and then calls the hook: the hook's call is the
      // later of the two, so it is what the test waits for.
      EXPECT_TRUE(EngineHarness::eventually([&] {
        const std::lock_guard hold(heard_lock);
        return !heard.empty();
      }));
      EXPECT_TRUE(contains(captured.lines(), "[vpn] нода: причина отказа 9"));
      const std::lock_guard hold(heard_lock);
      EXPECT_EQ(heard, std::vector<int>{9});
    } else {
      std::optional<std::string> line;
      EXPECT_TRUE(EngineHarness::eventually([&] {
        const std::lock_guard hold(harness.vpn->mutex);
        // try_receive does not wait, so it is polled, and the mutex is let go between tries.
        line = harness.vpn->state.engine->lines.try_receive();
        return line.has_value();
      }));
      EXPECT_EQ(line, forwarded);
      const std::lock_guard hold(heard_lock);
      EXPECT_TRUE(heard.empty());
    }
    // The hook refers to this pass's locals, so it has to be emptied before they go out of scope.
    set_restriction_hook({});
  }
}

}  // namespace
}  // namespace kuvocore::testing
