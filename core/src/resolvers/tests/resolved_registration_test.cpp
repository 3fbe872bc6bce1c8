/*
 * Checks the removal of the DNS registration against a scripted resolvectl, and run_limited
 * against real shell scripts. In the first group the runner and the sleep share one fake time, so
 * the attempts are checked to the millisecond without waiting. In the second group the programs
 * are real, but the time limit runs on a ManualWaitClock that moves only when a test advances it.
 */
#include "core/src/resolvers/resolved_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/src/tests/fixtures.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

using std::chrono::milliseconds;

// resolvectl as a script of replies: each call takes the next one for its command
// ("dns" or "revert"), the last one repeating; calls are noted with the time slept so far.
struct ScriptedResolvectl {
  // Keyed by the first argument. A command that gets called needs at least one reply here, because
  // runner() takes the front of its queue.
  std::map<std::string, std::vector<std::expected<ProgramRun, kuvo_common::IoError>>> replies;
  std::vector<std::pair<milliseconds, std::string>> calls;
  // Moves only in sleep(), so the time noted with a call is the sum of the sleeps completed before
  // it.
  milliseconds now{0};
  milliseconds stop_at = milliseconds::max();

  ProgramRunner runner() {
    // The lambda works on this object, so the script must outlive the runner; the same holds for
    // sleep().
    return [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls.emplace_back(now, line);
      auto& queue = replies[args.at(0)];
      auto reply = queue.front();
      // The last reply stays in the queue, so a single entry answers every attempt.
      if (queue.size() > 1) queue.erase(queue.begin());
      return reply;
    };
  }
  StoppableSleep sleep() {
    return [this](milliseconds wait) {
      // True reports a stop and leaves the time where it was. With stop_at at 1000, a wait of 500
      // from zero passes, while a wait from 500 that would end at 2500 is cut off.
      if (now + wait >= stop_at) return true;
      now += wait;
      return false;
    };
  }
  std::vector<milliseconds> times_of(std::string_view command) const {
    std::vector<milliseconds> times;
    // The whole line is compared, arguments included: "revert" alone would not match "revert
    // kuvotun".
    for (const auto& [at, line] : calls)
      if (line == command) times.push_back(at);
    return times;
  }
};

ProgramRun ran(bool ok, std::string out = {}, std::string err = {}) {
  return {ok, std::move(out), std::move(err)};
}

constexpr std::string_view kDropped =
    "[vpn] Снята DNS-регистрация kuvotun в systemd-resolved (защита от петли системного резолва).";

TEST(DropResolvedRegistration, RevertsAtEachOfTheThreeAttempts) {
  ScriptedResolvectl script;
  script.replies["dns"] = {ran(true, "Link 9 (kuvotun): 10.0.0.2\n")};
  script.replies["revert"] = {ran(true)};
  testing::CapturedStderr log;
  drop_resolved_registration(script.runner(), script.sleep());
  // Times since the start, not gaps: the waits between them add up to 500, 2000 and 5000 ms.
  const std::vector<milliseconds> at = {milliseconds(500), milliseconds(2500), milliseconds(7500)};
  EXPECT_EQ(script.times_of("dns kuvotun"), at);
  EXPECT_EQ(script.times_of("revert kuvotun"), at);
  // Three successful reverts still give a single success line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(kDropped)});
}

// A listing counts only if the program succeeded and something other than blanks follows the
// colon. The fourth reply does carry an address, but its failed status rules it out.
TEST(DropResolvedRegistration, NothingListedNothingDone) {
  for (const auto& reply : {ran(true, "Link 9 (kuvotun):\n"), ran(true, "Link 9 (kuvotun):  \t\n"),
                            ran(true, "no colon here"), ran(false, "Link 9 (kuvotun): 10.0.0.2")}) {
    ScriptedResolvectl script;
    script.replies["dns"] = {reply};
    testing::CapturedStderr log;
    drop_resolved_registration(script.runner(), script.sleep());
    // An empty listing does not end the attempts, since a registration may still appear later.
    EXPECT_EQ(script.times_of("dns kuvotun").size(), 3u) << reply.out;
    EXPECT_TRUE(script.times_of("revert kuvotun").empty()) << reply.out;
    EXPECT_TRUE(log.lines().empty()) << reply.out;
  }
}

// The three attempts meet a failed exit, a program that could not be run, and a success, and each
// leaves its own line. The program's stderr is trimmed for the warning: "  boom\n" reads as
// "boom".
TEST(DropResolvedRegistration, AFailedRevertIsWarnedAndTheNextOneCounts) {
  ScriptedResolvectl script;
  script.replies["dns"] = {ran(true, "Link 9 (kuvotun): 10.0.0.2")};
  script.replies["revert"] = {ran(false, "", "  boom\n"),
                              std::unexpected(kuvo_common::IoError::from_errno(ENOENT)), ran(true)};
  testing::CapturedStderr log;
  drop_resolved_registration(script.runner(), script.sleep());
  const auto lines = log.lines();
  // An assertion rather than an expectation, because the checks below index the lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      "[vpn] ⚠️ Не удалось снять DNS-регистрацию kuvotun в systemd-resolved: "
      "boom");
  EXPECT_EQ(
      lines[1],
      "[vpn] ⚠️ Не удалось снять DNS-регистрацию kuvotun в systemd-resolved: " +
          kuvo_common::IoError::from_errno(ENOENT).text());
  EXPECT_EQ(lines[2], kDropped);
}

// The revert at 500 ms succeeds, yet no success line appears, because the stop arrives before the
// attempts are through.
TEST(DropResolvedRegistration, AStopEndsItWithoutTheSuccessLine) {
  ScriptedResolvectl script;
  script.replies["dns"] = {ran(true, "Link 9 (kuvotun): 10.0.0.2")};
  script.replies["revert"] = {ran(true)};
  script.stop_at = milliseconds(1000);
  testing::CapturedStderr log;
  drop_resolved_registration(script.runner(), script.sleep());
  EXPECT_EQ(script.times_of("revert kuvotun"), std::vector<milliseconds>{milliseconds(500)});
  EXPECT_TRUE(log.lines().empty());
}

// A shell script as the program, run for real on a manual clock that the test moves.
std::string script_file(const kuvo_test::TempDir& dir, std::string_view name, std::string_view body) {
  const auto path = dir / name;
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // script is run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(RunLimited, CapturesBothStreamsAndTheStatus) {
  kuvo_test::TempDir dir("kuvo-resolvectl");
  // The clock is not advanced in this test, so the limit cannot run out however slow the machine
  // is.
  auto clock = std::make_shared<ManualWaitClock>();
  const auto ok =
      run_limited(script_file(dir, "ok", "echo \"out $*\"; echo err >&2"), {"dns", "kuvotun"}, clock);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->exited_zero);
  EXPECT_EQ(ok->out, "out dns kuvotun\n");
  EXPECT_EQ(ok->err, "err\n");
  const auto failed = run_limited(script_file(dir, "fail", "exit 3"), {}, clock);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->exited_zero);
  // A program that cannot be started gives an error, whereas one that exits with 3 gives a result
  // with exited_zero false.
  EXPECT_FALSE(run_limited((dir / "missing").string(), {}, clock));
}

TEST(RunLimited, KeepsAtMost64KiBOfOutput) {
  kuvo_test::TempDir dir("kuvo-resolvectl");
  auto clock = std::make_shared<ManualWaitClock>();
  // The script writes 200000 bytes, far more than is kept; its zero status shows that it could
  // finish writing instead of blocking on a full pipe.
  const auto run = run_limited(script_file(dir, "big", "head -c 200000 /dev/zero"), {}, clock);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->exited_zero);
  EXPECT_EQ(run->out.size(), kResolvectlOutputLimit);
}

TEST(RunLimited, KillsAProgramThatOutlivesTheLimit) {
  kuvo_test::TempDir dir("kuvo-resolvectl");
  auto clock = std::make_shared<ManualWaitClock>();
  // run_limited blocks until the program ends or the limit passes, so it needs another thread
  // while this one moves the clock.
  auto run = testing::detached_async([clock, program = script_file(dir, "hang", "echo started; sleep 60")] {
    return run_limited(program, {}, clock);
  });
  // These 200 ms are real time: they let the script print its line and show that the limit does
  // not follow the real clock.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock->advance(kResolvectlLimit);
  ASSERT_EQ(run.wait_for(testing::kTestLimit), std::future_status::ready);
  const auto result = run.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->exited_zero);
  // Output written before the kill is kept.
  EXPECT_EQ(result->out, "started\n");
}

}  // namespace
}  // namespace kuvocore
