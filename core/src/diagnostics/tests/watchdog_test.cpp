/*
 * Plays scripted totals and check answers to both watchers and pins which events, log lines and
 * flags follow, and at which clock second. In the watchdog tests the baseline is read at second 3
 * and the first check follows in that same second, so call 1 of a totals script is the baseline
 * and call 2 belongs to the first check. Flags that a test presets must be in place before the
 * watcher starts; changes meant to end it come while it is in its first sleep.
 */
#include <gtest/gtest.h>

#include "core/src/diagnostics/tests/watch_fixture.h"

namespace kuvocore::diagnostics::testing {
namespace {

using kuvocore::testing::CapturedStderr;
using Json = nlohmann::json;

const Json kNeedRestart = {{"event", "need_restart"}};

Json problem(std::string key, std::string who) { return {{"event", "problem"}, {"key", key}, {"who", who}}; }
// An empty key and who stand for a shown problem being taken back.
const Json kWithdrawal = problem("", "");

// Call 1 gives 100 and call 2 gives 200, so every check sees more than the one before.
std::optional<std::uint64_t> growing(int call) { return 100u * static_cast<std::uint64_t>(call); }
std::optional<std::uint64_t> constant(int) { return 7; }
bool failing(int) { return false; }
// For scripts in which the request must not be made: growth is enough, or the watcher ends first.
bool never_asked(int) {
  ADD_FAILURE() << "the check through the tunnel was asked";
  return false;
}

std::vector<std::string> watchdog_lines(const CapturedStderr& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.starts_with("[vpn] ")) lines.push_back(line);
  return lines;
}

TEST(TunnelWatchdog, GrowingTotalsRaiseNothingAndNeverAskTheCheck) {
  WatchFixture f(growing, never_asked);
  f.start_watchdog();
  f.run_for(seconds(1200));
  EXPECT_FALSE(f.ended());
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.vpn->tunnel_confirmed.load());
}

TEST(TunnelWatchdog, HealthyChecksDoubleTheIntervalUpToFiveMinutes) {
  // The first check fails (the two first samples equal), every later one sees growth.
  WatchFixture f([](int call) { return growing(std::max(call, 2)); }, failing);
  f.start_watchdog();
  // Checks come at 3, 18, 48, 108, 228, 468, 768 and 1068, so 1070 s just takes in the second gap
  // of 300.
  f.run_for(seconds(1070));
  EXPECT_EQ(f.totals->times().front(), 3);
  EXPECT_EQ(f.check_gaps(), (std::vector<std::int64_t>{15, 30, 60, 120, 240, 300, 300}));
  EXPECT_EQ(f.checks->times(), std::vector<std::int64_t>{3});
  // A single failure stays below the two that a warning needs, and the healthy check after it has
  // no shown problem to withdraw.
  EXPECT_TRUE(f.events().empty());
}

TEST(TunnelWatchdog, AFailureSetsTheIntervalBackToFifteenSeconds) {
  // Checks at 3, 33, 93 see growth; from the one at 213 on the totals stand still.
  WatchFixture f([](int call) { return growing(std::min(call, 4)); }, failing);
  f.start_watchdog();
  f.run_for(seconds(400));
  // Three healthy checks double 15 to 30, 60 and 120. The failure at 213 sets 15 back before the
  // next sleep, which puts the second failure at 228.
  EXPECT_EQ(f.check_gaps(), (std::vector<std::int64_t>{30, 60, 120, 15}));
  EXPECT_EQ(f.checks->times(), (std::vector<std::int64_t>{213, 228}));
  EXPECT_TRUE(f.ended());
}

TEST(TunnelWatchdog, TwoFailedChecksWarnAskOnceForARestartAndEnd) {
  CapturedStderr log;
  WatchFixture f(constant, failing);
  f.start_watchdog();
  f.run_for(seconds(120));
  log.restore();
  EXPECT_TRUE(f.ended());
  // The first failure at 3 is only logged. The second at 18 warns, asks for the restart and ends
  // the thread, so the rest of the 120 s brings no check.
  EXPECT_EQ(f.checks->times(), (std::vector<std::int64_t>{3, 18}));
  EXPECT_EQ(f.events(), (std::vector<Json>{problem("warn_tunnel_dead", ""), kNeedRestart}));
  EXPECT_EQ(watchdog_lines(log), (std::vector<std::string>{
                                     "[vpn] туннель поднят, но проверка через него не проходит (1)",
                                     "[vpn] туннель поднят, но проверка через него не проходит (2)",
                                     "[vpn] через туннель не идёт ничего — перечитываю конфиг",
                                 }));
  EXPECT_TRUE(f.vpn->problem_shown.load());
  EXPECT_TRUE(f.vpn->restart_requested.load());
}

TEST(TunnelWatchdog, AStoredFindingIsShownInsteadOfTheDeadTunnel) {
  WatchFixture f(constant, failing);
  {
    const std::lock_guard hold(f.vpn->last_finding_lock);
    f.vpn->last_finding = Finding{"warn_firewall", "брандмауэр Windows"};
  }
  f.start_watchdog();
  f.run_for(seconds(120));
  // The finding replaces only the key and who of the warning; the request for a restart follows as
  // usual.
  EXPECT_EQ(f.events(), (std::vector<Json>{problem("warn_firewall", "брандмауэр Windows"), kNeedRestart}));
}

TEST(TunnelWatchdog, AfterAReloadNoSecondRestartIsAskedUntilAHealthyCheck) {
  // The watchdog before the reload already asked; this one fails, passes once, fails.
  WatchFixture f(constant, [](int call) { return call == 4; });
  // With the flag already set, the second failure finds the restart asked for and the watchdog
  // keeps running.
  f.vpn->restart_requested = true;
  f.start_watchdog();
  f.run_for(seconds(200));
  // Failures at 3, 18 and 33 give two warnings, from the second on. The pass at 48 withdraws them,
  // clears the flag and doubles the interval to 30, hence 78. There the count starts at one again,
  // so the failure at 93 warns and may ask.
  EXPECT_EQ(f.checks->times(), (std::vector<std::int64_t>{3, 18, 33, 48, 78, 93}));
  EXPECT_EQ(f.events(), (std::vector<Json>{problem("warn_tunnel_dead", ""), problem("warn_tunnel_dead", ""),
                                           kWithdrawal, problem("warn_tunnel_dead", ""), kNeedRestart}));
  EXPECT_TRUE(f.ended());
}

TEST(TunnelWatchdog, AHealthyCheckWithdrawsAShownProblemOnce) {
  CapturedStderr log;
  WatchFixture f(growing, never_asked);
  f.vpn->problem_shown = true;
  f.start_watchdog();
  f.run_for(seconds(300));
  log.restore();
  // The first healthy check clears problem_shown, so the later ones within the 300 s neither log
  // nor emit.
  EXPECT_EQ(f.events(), std::vector<Json>{kWithdrawal});
  EXPECT_EQ(watchdog_lines(log), std::vector<std::string>{"[vpn] проверка через туннель проходит"});
  EXPECT_FALSE(f.vpn->problem_shown.load());
}

TEST(TunnelWatchdog, ANewerWatchdogOrRunEndsTheOlderOne) {
  const std::vector<std::pair<std::string, std::function<void(WatchFixture&)>>> moves = {
      {"watchdog counter", [](WatchFixture& f) { ++f.vpn->watchdog_counter; }},
      {"run generation",
       [](WatchFixture& f) {
         const std::lock_guard hold(f.vpn->mutex);
         ++f.vpn->state.run_generation;
       }},
  };
  for (const auto& [name, move_on] : moves) {
    SCOPED_TRACE(name);
    WatchFixture f(constant, never_asked);
    f.start_watchdog();
    // The watchdog is still in its settle wait here. It reads the baseline at 3, then finds itself
    // outdated before the first check.
    move_on(f);
    f.run_for(seconds(60));
    EXPECT_TRUE(f.ended());
    EXPECT_EQ(f.totals->times(), std::vector<std::int64_t>{3});  // the baseline only
    EXPECT_TRUE(f.events().empty());
  }
}

TEST(FirstTrafficWatcher, WithdrawsAtTheFirstBytesAndNeverAsksTheCheck) {
  WatchFixture f([](int call) { return std::optional<std::uint64_t>(call < 4 ? 0 : 512); }, never_asked);
  f.vpn->problem_shown = true;
  f.start_first_traffic();
  f.run_for(seconds(100));
  EXPECT_TRUE(f.ended());
  // One look per round of 5 s; the fourth is the first to return more than zero and ends the
  // watcher at 20.
  EXPECT_EQ(f.totals->times(), (std::vector<std::int64_t>{5, 10, 15, 20}));
  EXPECT_EQ(f.events(), std::vector<Json>{kWithdrawal});
  EXPECT_TRUE(f.vpn->tunnel_confirmed.load());
}

TEST(FirstTrafficWatcher, GivesUpAfterTenMinutesWithoutTraffic) {
  // Odd calls give no total and even ones give zero; neither may count as traffic.
  WatchFixture f([](int call) { return call % 2 ? std::nullopt : std::optional<std::uint64_t>(0); },
                 never_asked);
  f.vpn->problem_shown = true;
  f.start_first_traffic();
  f.run_for(seconds(700));
  EXPECT_TRUE(f.ended());
  EXPECT_EQ(f.totals->times().size(), 120u);
  // 120 rounds of 5 s end at 600; giving up leaves the shown problem as it is.
  EXPECT_EQ(f.totals->times().back(), 600);
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.vpn->problem_shown.load());
}

TEST(FirstTrafficWatcher, ANewerStartEndsIt) {
  WatchFixture f([](int) { return std::optional<std::uint64_t>(512); }, never_asked);
  f.vpn->problem_shown = true;
  f.start_first_traffic();
  // Raised during the first sleep. The counter is compared before the total is read, so even the
  // waiting 512 bytes go unseen.
  ++f.vpn->watchdog_counter;
  f.run_for(seconds(30));
  EXPECT_TRUE(f.ended());
  EXPECT_TRUE(f.totals->times().empty());
  EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace kuvocore::diagnostics::testing
