// Which processes the orphan clean-up kills, over a /proc look-alike whose entries name
// real sleeping children.
#include "core/src/tunnel/orphan_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kuvocore {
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
  std::string pattern = (fs::temp_directory_path() / "kuvo-orphans-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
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
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kuvocore
