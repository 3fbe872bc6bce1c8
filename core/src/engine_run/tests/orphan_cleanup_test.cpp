// Which processes the orphan clean-up kills, over a /proc look-alike whose entries name
// real sleeping children, and over the real /proc beside an engine being reaped.
#include "core/src/engine_run/orphan_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/tests/engine_harness.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore::testing {
namespace {

namespace fs = std::filesystem;

pid_t sleeping_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// True when the child was ended by SIGKILL; a child still running is killed here.
bool killed_by_sigkill(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::usleep(200'000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      return false;
    }
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(OrphanEngines, OnlyOtherProcessesRunningTheEngineAreKilled) {
  const kuvo_test::TempDir temp("kuvo-orphans");
  const fs::path& dir = temp.path();
  const fs::path proc = dir / "proc";
  const std::string engine = (dir / "bin" / "kuvoengine").string();

  struct Entry {
    std::string name_prefix;  // before the pid
    std::string exe;          // the exe link's target; empty: no link
    bool killed;
  };
  const std::vector<Entry> entries = {
      {"", engine, true},
      {"+", engine, true},                                   // a leading plus is a pid too
      {"", (dir / "bin//kuvoengine").string(), true},        // equal component by component
      {"", (dir / "other" / "kuvoengine").string(), false},  // the same program elsewhere
      {"", "", false},                                       // no exe link to read
      {"x", engine, false},                                  // not a process entry
  };
  std::vector<pid_t> children;
  for (const auto& entry : entries) {
    const pid_t pid = sleeping_child();
    children.push_back(pid);
    const fs::path folder = proc / (entry.name_prefix + std::to_string(pid));
    fs::create_directories(folder);
    if (!entry.exe.empty()) fs::create_symlink(entry.exe, folder / "exe");
  }
  // The service itself, even when it runs from the engine's path.
  fs::create_directories(proc / std::to_string(::getpid()));
  fs::create_symlink(engine, proc / std::to_string(::getpid()) / "exe");

  const int expected =
      static_cast<int>(std::ranges::count_if(entries, [](const Entry& e) { return e.killed; }));
  EXPECT_EQ(kill_orphan_engines(proc, ::getpid(), engine), expected);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name_prefix + " " + entries[i].exe);
    EXPECT_EQ(killed_by_sigkill(children[i]), entries[i].killed);
  }
  EXPECT_EQ(kill_orphan_engines(dir / "missing", ::getpid(), engine), 0);
}

// After a failed reload the stop hands the engine, which has said "stopped", to a reaper
// and the clean-up runs at once: that engine is the service's own and must live on to
// its exit, while a true orphan beside it is still killed.
TEST(OrphanEngines, EngineBeingReapedIsSpared) {
  EngineHarness harness;
  // The clean-up knows engines by their executable (the fake engine's is Python's): a
  // shell copied to a path of the test's own stands in for the engine.
  const std::string engine = (harness.dir / "engine-sh").string();
  fs::copy_file("/bin/sh", engine);
  harness.env->engine_path = [engine] { return std::optional<std::string>(engine); };
  // The stand-ins wait on a pipe with the shell's own `read`, never in a child: a child
  // between its fork and its exec still shows the engine's executable, and the clean-up
  // would rightly kill it as an orphan (then the stopping engine ended early, and the
  // count was 2).
  const std::string gate = (harness.dir / "gate").string();
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  EngineProcess stopping = harness.spawn_engine(
      engine,
      {"-c", "read line; echo '{\"kind\":\"stopped\",\"ok\":true}'; read line <>" + gate + "; exit 0"});
  EngineProcess orphan = harness.spawn_engine(engine, {"-c", "read line <>" + gate + "; exit 0"});
  const pid_t stopping_pid = stopping.child->pid();
  CapturedStderr captured;
  harness.tick(milliseconds(1));

  ASSERT_FALSE(stop_engine(stopping, harness.env));
  ASSERT_FALSE(stopping.child.has_value()) << "not handed to a reaper";
  harness.vpn->cleanup_pending = true;
  cleanup_orphans(*harness.vpn, *harness.env);

  EXPECT_FALSE(harness.vpn->cleanup_pending.load());
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(stopping_pid) + "/exe", error), fs::path(engine))
      << "the engine being reaped was killed";
  // A killed process loses its executable link a moment before it can be reaped.
  bool orphan_ended = false;
  EXPECT_TRUE(EngineHarness::eventually([&] {
    orphan_ended = orphan.child->try_wait().value_or(std::nullopt).has_value();
    return orphan_ended || orphan.child->reaped();
  }));
  EXPECT_TRUE(orphan_ended) << "the orphan still runs";
  EXPECT_TRUE(contains(captured.lines(),
                       "[vpn] 🧹 Завершено осиротевших ядер Kuvo Connect: 1"));
  EXPECT_EQ(harness.sweeps->taken().size(), 1u) << "no rule sweep after the kill";
  // Once let go, the engine ends and its reaper takes it off the list.
  const int let_go = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(let_go, 0);
  EXPECT_EQ(::write(let_go, "\n", 1), 1);
  ::close(let_go);
  EXPECT_TRUE(EngineHarness::eventually([&] { return harness.env->reaping->pids().empty(); }));
}

// The rule sweep follows the engine part whatever it found, and only while the flag asks
// for a clean-up.
TEST(OrphanEngines, RuleSweepRunsWhileTheFlagIsSet) {
  struct Case {
    const char* name;
    bool flag;
    bool engine_path;
    std::size_t sweeps;
  };
  const Case cases[] = {
      {"flag clear", false, true, 0},
      {"no engine path", true, false, 1},
      {"nothing to kill", true, true, 1},
  };
  for (const auto& c : cases) {
    EngineHarness harness;
    const std::string engine = (harness.dir / "no-such-engine").string();
    harness.env->engine_path = [c, engine] {
      return c.engine_path ? std::optional<std::string>(engine) : std::nullopt;
    };
    harness.vpn->cleanup_pending = c.flag;
    cleanup_orphans(*harness.vpn, *harness.env);
    EXPECT_EQ(harness.sweeps->taken().size(), c.sweeps) << c.name;
    EXPECT_FALSE(harness.vpn->cleanup_pending.load()) << c.name;
  }
}

}  // namespace
}  // namespace kuvocore::testing
