/*
 * Exercises the helper lookup and runner with small shell scripts put in temporary folders. The
 * lookup tests vary who may change a program and how PATH names its folder. The runner tests start
 * real child processes and check their exit status, their input and what happens when they hang.
 * The scripts made by StubDir also record how they were called, which is compared at the end of a
 * sequence.
 */
#include "kuvo-tun/system/helper.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "kuvo-tun/system/tests/stub_dir.h"

namespace kuvo_tun {
namespace {

using testing::StubDir;

TEST(FindProgramIn, FixedDirectoriesFirstThenAbsolutePathEntriesTheOwnerAloneCanChange) {
  namespace fs = std::filesystem;
  StubDir fixed, on_path, relative_dir, open_dir;
  // The same name sits in both places, so the result shows which one is searched first.
  fixed.add("both");
  on_path.add("both");
  on_path.add("only_path");
  relative_dir.add("relative_only");
  // Present but not executable: never chosen.
  std::ofstream(on_path.path() / "plain").put('x');
  // A program others may rewrite, and a folder others may write into.
  fs::permissions(on_path.add("open_program"), fs::perms::others_write, fs::perm_options::add);
  // The script itself has ordinary permissions; only its folder is writable by the group, and that
  // alone must rule it out.
  open_dir.add("in_open_dir");
  fs::permissions(open_dir.path(), fs::perms::group_write, fs::perm_options::add);

  const std::string fixed_dir = fixed.path().string();
  const std::string_view fixed_dirs[] = {fixed_dir};
  // The folder exists and would resolve from the current directory, so a miss can only come from
  // the entry being relative.
  const std::string rel = fs::relative(relative_dir.path()).string();
  const std::string path_value =
      "::" + rel + ":" + open_dir.path().string() + ":" + on_path.path().string() + ":";

  struct Case {
    std::string name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"both", (fixed.path() / "both").string()},
      {"only_path", (on_path.path() / "only_path").string()},
      {"relative_only", std::nullopt},  // empty and relative PATH entries are skipped
      {"plain", std::nullopt},
      {"missing", std::nullopt},
      {"open_program", std::nullopt},
      {"in_open_dir", std::nullopt},
  };
  // The stubs belong to the user running the test, so that user is passed as the owner whose files
  // are accepted.
  const uid_t owner = ::geteuid();
  for (const auto& c : cases) {
    EXPECT_EQ(find_program_in(c.name, fixed_dirs, path_value, owner), c.found) << c.name;
  }
  // Without a PATH value only the fixed directories are searched, and this program is not in them.
  EXPECT_EQ(find_program_in("only_path", fixed_dirs, std::nullopt, owner), std::nullopt);
  // Another owner's folder is not taken either.
  EXPECT_EQ(find_program_in("only_path", fixed_dirs, path_value, owner + 1), std::nullopt);
}

TEST(RunHelper, InputExitStatusAndMissingProgram) {
  StubDir stubs;
  const std::string ok = stubs.add("ok");
  const std::string fails = stubs.add("fails", "exit 3");

  auto run = run_helper(ok, {"a", "b c"}, {.input = "nameserver 10.0.0.2\n"});
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->exit.success());
  EXPECT_FALSE(run->exit.timed_out);

  // A non-zero exit is still a result, not an error: the helper did start. The error side is for
  // programs that could not be started, as with the absent path below.
  run = run_helper(fails, {});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit.code, 3);
  EXPECT_EQ(describe_exit(run->exit), "exit status: 3");
  // This second run of the same stub is why "fails" appears twice in the recorded calls.
  run = run_helper(fails, {});
  EXPECT_TRUE(run && !run->succeeded());
  run = run_helper(ok, {});
  EXPECT_TRUE(run && run->succeeded());

  // Without input the helper reads end of file at once instead of the engine's stdin.
  EXPECT_EQ(stubs.calls(),
            (std::vector<std::string>{"ok a b c <nameserver 10.0.0.2", "fails", "fails", "ok"}));

  const auto missing = run_helper((stubs.path() / "absent").string(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(run_helper("kuvo-no-such-helper", {}).has_value());
}

TEST(RunHelper, HelperThatExitsWithoutReadingInput) {
  StubDir stubs;
  // StubDir's scripts read their input, as the recorded calls above show, so this one is written
  // by hand to leave it unread.
  const auto file = stubs.path() / "deaf";
  std::ofstream(file) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  // More than a pipe holds: the writer meets a closed pipe and must survive it.
  const std::string big(1 << 20, 'x');
  // The input is 1 MiB, against the 64 KiB a Linux pipe holds by default. A write to a pipe
  // without a reader raises SIGPIPE, which by default would end the whole test process.
  const auto run = run_helper(file.string(), {}, {.input = big});
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->exit.success());
}

TEST(RunHelper, HelperThatNeverReadsItsInputIsKilledAtTheLimit) {
  StubDir stubs;
  const auto file = stubs.path() / "stuck";
  std::ofstream(file) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  // More than a pipe holds, so the writer would block forever without its own limit.
  const std::string big(1 << 20, 'x');
  // The limit covers the time spent feeding input as well as the wait for the exit; 300 ms keeps
  // the test short next to a 60-second sleep.
  const auto run = run_helper(file.string(), {},
                              {.input = big, .capture = false, .limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->exit.timed_out);
  EXPECT_EQ(run->exit.signal, SIGKILL);
}

TEST(RunHelper, HungHelperIsKilledAtTheLimit) {
  StubDir stubs;
  // exec replaces the shell with sleep under the same process id, so the number written to the
  // file is that of the process the limit must kill.
  const std::string hang =
      stubs.add("hang", "echo $$ > '" + (stubs.path() / "pid").string() + "'\nexec sleep 60");
  // Taken before the launch, so the measured time includes all of the helper's run and cannot come
  // out shorter than the limit.
  const auto start = std::chrono::steady_clock::now();
  const auto run = run_helper(hang, {"x"});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->exit.timed_out);
  EXPECT_EQ(run->exit.signal, SIGKILL);
  EXPECT_EQ(describe_exit(run->exit), "signal: 9 (SIGKILL)");
  EXPECT_GE(waited, kHelperTimeLimit);
  int pid = 0;
  std::ifstream(stubs.path() / "pid") >> pid;
  // Reading fails to a pid of 0 when the file is absent. kill with 0 would address the test's own
  // process group and succeed, so that case is stopped here.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that was
  // not yet waited for would still count as existing, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung helper is still running";
}

// A number without a known name is printed bare, unlike 9 above, which gets its name in brackets.
TEST(DescribeExit, SignalWithoutName) {
  HelperExit exit;
  exit.signal = 200;
  EXPECT_EQ(describe_exit(exit), "signal: 200");
}

}  // namespace
}  // namespace kuvo_tun
