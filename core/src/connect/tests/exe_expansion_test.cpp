/*
 * Checks how a plan's program list grows to cover the files that really run. exec_target is tested
 * on script text alone. expand_executables is run on links, launcher scripts and special files in
 * a temporary folder. add_running_copies is run first on a made-up process folder and then on the
 * real /proc with live children. The lists are compared in order, because what is added must
 * follow the entries already there.
 */
#include "core/src/connect/exe_expansion.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/lib/temp_dir.h"

namespace kuvocore::connect {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// After exec, flags and VAR=value words are passed over and the next word must be an absolute
// path. So in "exec -a app /opt/no" the word app decides the line and /opt/no is not considered.
// Quotes are removed, a carriage return at the line end is tolerated, and each invalid UTF-8 byte
// becomes U+FFFD.
TEST(ExecTarget, FirstAbsoluteProgramOfAnExecLine) {
  const struct {
    std::string_view script;
    std::optional<std::string> target;
  } cases[] = {
      {"#!/bin/sh\nexec -l VAR=1 --x=2 \"/opt/real/bin/real\" \"$@\"\n", "/opt/real/bin/real"},
      // A flag's own argument is a word like any other.
      {"#!/bin/sh\nexec -a app /opt/no\n", std::nullopt},
      {"#!/bin/sh\r\n  exec 'LD=1' '/opt/q/app' \r\n", "/opt/q/app"},
      // The first other word decides its line; a later line may still name one.
      {"#!/bin/sh\nexec env /opt/no\nexec\t/opt/tab\nexec /opt/yes --flag\n", "/opt/yes"},
      {"#!/bin/sh\nexec \"\" /opt/no\n", std::nullopt},
      {"#!/bin/sh\necho exec /opt/no\nexec_x /opt/no\n", std::nullopt},
      {"#!\nexec /a", "/a"},
      {"# not a script\nexec /opt/no\n", std::nullopt},
      {"#", std::nullopt},
      {"#!/bin/sh\nexec /opt/\xff\xfe/app\n", "/opt/\xEF\xBF\xBD\xEF\xBF\xBD/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(exec_target(c.script), c.target);
  }
  // Only the first 4096 bytes count.
  const std::string late = "#!/bin/sh\n" + std::string(4100, '#') + "\nexec /opt/late\n";
  // The exec line starts at byte 4111 (10 for the first line, 4100 for the filler, 1 for the
  // newline), beyond the part that is read.
  EXPECT_EQ(exec_target(late), std::nullopt);
}

// A folder for each test; the aliases below give it the suite names that appear in the test
// output.
class TempDir : public ::testing::Test {
 protected:
  // Creates missing parent folders first, as ofstream does not, and returns the full path as the
  // plan's lists hold it.
  std::string write(const std::string& name, std::string_view text) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }

  kuvo_test::TempDir dir_{"kuvo-connect-test"};
};

using ExpandExecutables = TempDir;

TEST_F(ExpandExecutables, LinksAndLauncherScripts) {
  // The literal is split after \x7f because E is a hexadecimal digit and would be taken into the
  // escape.
  const std::string real = write("opt/real/bin/real",
                                 "\x7f"
                                 "ELF");
  const std::string script = write("launch.sh", "#!/bin/sh\nexec VAR=1 -x \"/opt/other/bin/other\" \"$@\"\n");
  const fs::path link = dir_ / "links" / "app";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  RoutePlan plan;
  plan.process_paths = {link.string(), script, (dir_ / "missing").string()};
  expand_executables(plan, std::nullopt);
  // The given entries stay in front, even the missing one; the link's target and the script's
  // program follow. The program under /opt/other is added although this test never creates it.
  EXPECT_EQ(plan.process_paths,
            (Texts{link.string(), script, (dir_ / "missing").string(), real, "/opt/other/bin/other"}));
  // The link's own name, app, is not added, only the name of the file it leads to. The script is
  // an existing file, so it brings its own name and folder besides those of its program.
  EXPECT_EQ(plan.process_names, (Texts{"real", "launch.sh", "other"}));
  EXPECT_EQ(plan.app_dirs, (Texts{(dir_ / "opt/real/bin").string(), dir_.path().string(), "/opt/other/bin"}));
}

// Both paths exist but are not regular files, so they stay listed and nothing is derived from
// them.
TEST_F(ExpandExecutables, FifoAndFoldersAreNotRead) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  RoutePlan plan;
  plan.process_paths = {fifo.string(), folder.string()};
  // A blocking open of a FIFO with no writer would never return.
  expand_executables(plan, std::nullopt);
  EXPECT_EQ(plan.process_paths, (Texts{fifo.string(), folder.string()}));
}

using RunningCopies = TempDir;

// Names match in any ASCII case: App through the listed path /opt/APP, and Curl through the listed
// name CURL. The folders +101 and self are not plain process numbers, and 4294967296 is 2^32, too
// large for a 32-bit pid.
TEST_F(RunningCopies, SameFileNameFromAnyFolder) {
  // The exe links point to files that need not exist, as only the link's text matters here.
  const auto process = [this](const std::string& entry, const std::string& exe) {
    fs::create_directories(dir_ / entry);
    fs::create_symlink(exe, dir_ / entry / "exe");
  };
  process("100", "/other/place/App");
  process("+101", "/x/app (deleted)");
  process("102", "/x/unrelated");
  process("103", "/y/Curl");
  process("999", "/own/app");  // the service itself
  process("self", "/z/app");
  process("4294967296", "/big/app");
  fs::create_directories(dir_ / "104");  // no exe link
  RoutePlan plan;
  plan.process_paths = {"/opt/APP"};
  plan.process_names = {"CURL"};
  add_running_copies(plan, dir_.path(), 999, std::nullopt);
  // Folder iteration has no fixed order, so the added entries are sorted; the first is left out to
  // show that the original kept its place.
  std::sort(plan.process_paths.begin() + 1, plan.process_paths.end());
  EXPECT_EQ(plan.process_paths, (Texts{"/opt/APP", "/other/place/App", "/y/Curl"}));
}

// A real process: a copy of a program still running is found by its file name, and
// one whose file was deleted since it started is not.
TEST_F(RunningCopies, LiveProcesses) {
  // The pid in the name keeps programs already running on the machine from matching.
  const std::string name = "kuvo-copy-" + std::to_string(::getpid());
  const fs::path kept = dir_ / "kept" / name;
  const fs::path gone = dir_ / "gone" / name;
  for (const fs::path& copy : {kept, gone}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/sleep", copy);
  }
  std::vector<pid_t> children;
  for (const fs::path& copy : {kept, gone}) {
    const pid_t child = ::fork();
    // If the exec fails the child must leave at once with _exit, or it would go on running this
    // test as a second process.
    if (child == 0) {
      ::execl(copy.c_str(), copy.c_str(), "30", nullptr);
      ::_exit(127);
    }
    children.push_back(child);
  }
  // Until its exec is done, a child's exe link still names the test program. A failed read gives
  // an empty path, which equals no copy.
  const auto running = [](pid_t pid, const fs::path& copy) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == copy;
  };
  // Waits at most 500 times 10 ms, about 5 seconds, for both children to run their copies.
  for (int i = 0; i < 500 && !(running(children[0], kept) && running(children[1], gone)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Removed only once the child runs from it; from then on Linux shows its exe link with "
  // (deleted)" at the end.
  fs::remove(gone);
  RoutePlan plan;
  plan.process_names = {name};
  add_running_copies(plan, "/proc", ::getpid(), std::nullopt);
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(plan.process_paths, (Texts{kept.string()}));
}

}  // namespace
}  // namespace kuvocore::connect
