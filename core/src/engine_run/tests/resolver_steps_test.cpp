// The resolver steps at their places in a bring-up, a live reload and a run, and the
// run's two DNS threads on the run's clock and stop flag.
#include "core/src/engine_run/resolver_steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/tests/engine_harness.h"

namespace kuvocore::testing {
namespace {

// PATH set for one scope, the test's own restored after it.
class PathFor {
 public:
  // The old value is copied by the initializer before the body runs, since setenv may invalidate
  // the pointer getenv returned.
  explicit PathFor(const std::string& value) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathFor() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A resolvectl stub in `dir/bin` that notes each call in `dir/calls` and lists a server
// for the tunnel's link.
std::string resolvectl_stub(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "bin");
  const auto program = dir / "bin" / "resolvectl";
  // The stream is a temporary, closed at the end of this statement. The script is therefore
  // complete and no longer open for writing when it is run, which Linux would otherwise refuse.
  std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> " << (dir / "calls").string()
                         << "\n[ \"$1\" = dns ] && echo 'Link 9 (kuvotun): 10.0.0.2'\nexit 0\n";
  ::chmod(program.c_str(), 0755);
  // The folder is returned, not the program, because callers put it into PATH.
  return (dir / "bin").string();
}

// A file that does not exist gives an empty list, which is how a test sees that the stub was never
// called.
std::vector<std::string> calls_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ResolverSteps, BringUpResolvesThenPinsAndTheRunWatchesThePinnedResolver) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  harness.resolver_steps->pinned = "10.77.0.1";
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  const auto calls = harness.resolver_steps->taken();
  ASSERT_GE(calls.size(), 3u);
  // Only the first two steps are checked by position; the watcher may come anywhere after them.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
            (std::vector<std::string>{"pre_resolve", "choose_pinned"}));
  EXPECT_TRUE(contains(calls, "dns_watcher 10.77.0.1"));
  const std::lock_guard hold(harness.vpn->mutex);
  EXPECT_EQ(harness.vpn->state.pinned_resolver, "10.77.0.1");
}

TEST(ResolverSteps, NoWatcherWithoutAPinnedResolver) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto& call : harness.resolver_steps->taken())
    EXPECT_NE(call.rfind("dns_watcher", 0), 0u) << call;
}

TEST(ResolverSteps, ReloadWithThePinnedResolverGoneSearchesForThisDocumentOnly) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  harness.resolver_steps->pinned = "10.77.0.1";
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  // Changed only after the bring-up has succeeded, so the reload is the first to find the resolver
  // gone.
  harness.resolver_steps->still_present = false;
  harness.resolver_steps->upstream = "10.88.0.1";
  CapturedStderr captured;
  ASSERT_EQ(harness.reload(), OrderReply(OrderOk{}));
  EXPECT_TRUE(contains(captured.lines(), "[vpn] закреплённый резолвер пропал из системы — ищем заново"));
  const auto calls = harness.resolver_steps->taken();
  // The list still holds the bring-up's calls, so the comparison starts at the first question
  // about the pinned resolver. It runs to the end of the list, which also proves that the reload
  // neither chose a new pinned resolver nor started another watcher.
  const auto gone = std::ranges::find(calls, "still_present 10.77.0.1");
  ASSERT_NE(gone, calls.end());
  EXPECT_EQ(std::vector<std::string>(gone, calls.end()),
            (std::vector<std::string>{"still_present 10.77.0.1", "find_upstream", "pre_resolve"}));
  const std::lock_guard hold(harness.vpn->mutex);
  EXPECT_EQ(harness.vpn->state.pinned_resolver, "10.77.0.1");
}

// PATH is changed only around the start, so the program must be found while start runs. The step
// then receives its full path, not the bare name.
TEST(ResolverSteps, RegistrationCheckOnlyWithAResolvectlOnPath) {
  for (const bool on_path : {false, true}) {
    EngineHarness harness("ok");
    const std::string bin = resolvectl_stub(harness.dir);
    harness.tick(milliseconds(1));
    {
      // A relative entry is looked at too; a folder without the program is not enough.
      PathFor path(on_path ? "relative:" + bin : harness.dir.string());
      ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
    }
    EXPECT_EQ(contains(harness.resolver_steps->taken(), "registration_check " + bin + "/resolvectl"),
              on_path);
  }
}

TEST(ResolverSteps, RegistrationCheckRunsResolvectlThreeTimesOnTheRunsClock) {
  EngineHarness harness("ok");
  const std::string bin = resolvectl_stub(harness.dir);
  // Puts the real step in place of the harness's recording one, so the stub program is really run.
  harness.env->steps.start_registration_check = kuvocore::start_registration_check;
  CapturedStderr captured;
  harness.tick(milliseconds(10));
  {
    PathFor path(bin);
    ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  }
  const std::string done =
      "[vpn] Снята DNS-регистрация kuvotun в systemd-resolved (защита от петли системного резолва).";
  // The calls are read as soon as this line shows up, so it has to be logged after the last
  // revert. Each of the three attempts first asks for the link's servers and reverts because the
  // stub lists one, which makes six calls.
  ASSERT_TRUE(EngineHarness::eventually([&] { return contains(captured.lines(), done); }));
  EXPECT_EQ(calls_in(harness.dir / "calls"),
            (std::vector<std::string>{"dns kuvotun", "revert kuvotun", "dns kuvotun", "revert kuvotun",
                                      "dns kuvotun", "revert kuvotun"}));
}

// Unlike the test before it, this one does not let the clock run before the stop: a moving clock
// could reach the first attempt before the flag is set.
TEST(ResolverSteps, RegistrationCheckEndsWithTheRun) {
  EngineHarness harness("ok");
  const std::string bin = resolvectl_stub(harness.dir);
  harness.env->steps.start_registration_check = kuvocore::start_registration_check;
  {
    PathFor path(bin);
    ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  }
  // The clock has stood still since the start: the first attempt is 0.5 s away. The run
  // stops first; then ten seconds of the run's time pass.
  harness.run_stop()->store(true);
  {
    ClockTicker ticker(*harness.clock, milliseconds(50));
    std::this_thread::sleep_for(milliseconds(200));
  }
  // Ten seconds is far beyond the first attempt at 0.5 s, so a thread that ignored the stop flag
  // would have left a call here.
  EXPECT_TRUE(calls_in(harness.dir / "calls").empty());
}

// The pinned resolver is handed straight to start, without a bring-up, and is reported missing
// from the outset. The watcher's first question therefore already finds the change.
TEST(ResolverSteps, WatcherAsksForANewTunnelOnceThePinnedResolverIsGone) {
  EngineHarness harness("ok");
  harness.env->steps.start_dns_watcher = kuvocore::start_dns_watcher;
  harness.resolver_steps->still_present = false;
  CapturedStderr captured;
  harness.tick(milliseconds(100));
  ASSERT_EQ(harness.start({}, "10.77.0.1"), StartOutcome(EngineStarted{}));
  const std::string changed =
      "[vpn] системный DNS сменился (10.77.0.1 больше не числится) — переподнимаю туннель";
  ASSERT_TRUE(EngineHarness::eventually([&] { return contains(captured.lines(), changed); }));
  const auto asked = harness.resolver_steps->taken();
  // One question only: having seen the change, the watcher does not ask again although the clock
  // keeps running.
  EXPECT_EQ(std::ranges::count(asked, "still_present 10.77.0.1"), 1);
  // The watcher logs the change, then raises the event: wait for the event itself.
  auto restarts = [&] {
    // An event without an "event" field reads as empty here and is not counted.
    return std::ranges::count_if(harness.events->taken(), [](const auto& event) {
      return event.value("event", "") == "need_restart";
    });
  };
  ASSERT_TRUE(EngineHarness::eventually([&] { return restarts() > 0; }));
  EXPECT_EQ(restarts(), 1);
}

}  // namespace
}  // namespace kuvocore::testing
