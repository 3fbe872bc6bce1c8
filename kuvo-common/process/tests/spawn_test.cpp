/*
 * Checks what a spawned program really receives by letting it report on itself, mostly through
 * /proc: its arguments, environment, signal state and open descriptors. The parent is first put
 * into a state that could leak, such as blocked signals or a stray descriptor, and the child's
 * report must show no trace of it. Other tests count the parent's own descriptors before and
 * after, for failed starts as well as for repeated runs.
 */
#include "kuvo-common/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kuvo-common/process/line_reader.h"
#include "kuvo-common/process/tests/child_io.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_common {
namespace {

using testing_support::read_to_end;
using testing_support::write_all;

constexpr const char* kPython = "/usr/bin/python3";

// Standard output is a pipe unless told otherwise, while input and errors stay on /dev/null; tests
// that need more change the returned request.
SpawnRequest request(std::string program, std::vector<std::string> args, Stdio out = Stdio::Pipe) {
  SpawnRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.env = {"PATH=/usr/bin:/bin"};
  r.stdout_mode = out;
  return r;
}

// The output of a child that is expected to end by itself.
std::string output_of(const SpawnRequest& r) {
  auto child = spawn(r);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text());
  if (!child) return {};
  // Read to the end before waiting: a child with more output than the pipe holds would block on
  // writing and never exit.
  std::string out = read_to_end(child->stdout_pipe);
  EXPECT_TRUE(child->wait().has_value());
  return out;
}

std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // Skips the name, the colon and the tab: for "SigBlk" the value starts at offset 8.
    if (line.starts_with(name + ":")) return line.substr(name.size() + 2);
  }
  return "missing";
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too, but equally in each call, so comparing two
  // counts stays exact.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Spawn, ChildGetsExactlyTheArgumentsAndEnvironmentGiven) {
  const std::string script =
      "import sys; sys.stdout.buffer.write(open('/proc/self/cmdline','rb').read() + b'|' + "
      "open('/proc/self/environ','rb').read())";
  auto r = request(kPython, {"-c", script, "a b", "", "ключ", "--restore"});
  r.env = {"A=1", "B=два", "EMPTY="};
  const std::string nul(1, '\0');
  // Each argument ends with a NUL, so the empty one after "a b" shows up as a second NUL right
  // behind the first.
  const std::string expected = std::string(kPython) + nul + "-c" + nul + script + nul + "a b" + nul + nul +
                               "ключ" + nul + "--restore" + nul + "|" + "A=1" + nul + "B=два" + nul +
                               "EMPTY=" + nul;
  EXPECT_EQ(output_of(r), expected);
}

TEST(Spawn, ChildStartsWithDefaultSignalMaskAndDispositions) {
  sigset_t blocked;
  sigset_t previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  struct sigaction previous_hup {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous_hup), 0);

  const std::string status = output_of(request("/bin/cat", {"/proc/self/status"}));

  // Restored before the checks, so that later tests in this process do not run with blocked or
  // ignored signals.
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  sigaction(SIGHUP, &previous_hup, nullptr);
  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
  // glibc itself leaves its two internal signals (32 and 33) ignored in a spawned child;
  // the program's own C library takes them over. Every other signal must be default.
  const auto ignored = std::stoull(status_field(status, "SigIgn"), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so 32 and 33 are bits 31 and 32: 0x80000000 + 0x100000000 =
  // 0x180000000.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << std::hex << ignored;
}

TEST(Spawn, ChildHoldsOnlyTheStandardDescriptors) {
  // A descriptor a library opened without close-on-exec, and pipes of another child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // While this child lives, the parent keeps the read end of its output pipe open, one more
  // descriptor that the next child must not get.
  auto other = spawn(request("/bin/sleep", {"30"}));
  ASSERT_TRUE(other.has_value());

  // ls holds its own directory descriptor, the lowest free one: 3.
  EXPECT_EQ(output_of(request("/bin/ls", {"/proc/self/fd"})), "0\n1\n2\n3\n");
  ::close(stray);
}

// A pipe reports its end only when every copy of the write end is closed. If the second child had
// inherited the first one's input, closing it in the parent would not be enough and the read would
// never finish.
TEST(Spawn, EndOfInputReachesAChildWhileAnotherChildRuns) {
  auto first = request(kPython, {"-c", "import sys; sys.stdin.read(); print('eof', flush=True)"});
  first.stdin_mode = Stdio::Pipe;
  auto reader = spawn(first);
  ASSERT_TRUE(reader.has_value());
  auto second = request("/bin/sleep", {"30"});
  second.stdin_mode = Stdio::Pipe;
  auto bystander = spawn(second);  // must not hold the first child's input open
  ASSERT_TRUE(bystander.has_value());

  ASSERT_TRUE(write_all(reader->stdin_pipe, "some input\n"));
  reader->stdin_pipe.reset();
  // Waits at most 20 seconds, so a missing end of input fails the test instead of blocking it in
  // read_to_end().
  pollfd ready{reader->stdout_pipe.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "the child never saw the end of its input";
  EXPECT_EQ(read_to_end(reader->stdout_pipe), "eof\n");
}

TEST(Spawn, NullStreamsAreTheNullDevice) {
  // The child's output goes to /dev/null here, so it reports through a file; the process id in the
  // name keeps parallel runs apart.
  const auto report = std::filesystem::temp_directory_path() / ("kuvo-null-" + std::to_string(::getpid()));
  auto r =
      request(kPython,
              {"-c",
               "import os, sys; open(sys.argv[1], 'w').write(''.join(os.readlink(f'/proc/self/fd/{n}') + "
               "'\\n' for n in range(3)))",
               report.string()},
              Stdio::Null);
  auto child = spawn(r);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->stdin_pipe.get() < 0 && child->stdout_pipe.get() < 0 && child->stderr_pipe.get() < 0);
  ASSERT_TRUE(child->wait().has_value());
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "/dev/null\n/dev/null\n/dev/null\n");
  std::filesystem::remove(report);
}

TEST(Spawn, ReportsWhyAProgramCouldNotStart) {
  const kuvo_test::TempDir dir("kuvo-spawn");
  const auto not_executable = dir / "kuvoengine";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::string program;
    int error;
  };
  for (const Case& c : {Case{(dir / "missing").string(), ENOENT}, Case{not_executable.string(), EACCES},
                        Case{"sleep", ENOENT}}) {  // never looked up on PATH
    // All three streams are pipes, so six ends exist by the time the start fails, and every one
    // must be closed again.
    const auto before = open_descriptor_count();
    auto r = request(c.program, {});
    r.stdin_mode = r.stderr_mode = Stdio::Pipe;
    auto child = spawn(r);
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().os_code(), c.error) << c.program;
    EXPECT_EQ(open_descriptor_count(), before) << c.program;
  }
}

TEST(Spawn, FiftyRunsLeaveNoDescriptorBehind) {
  const auto before = open_descriptor_count();
  SystemPollClock clock;
  for (int run = 0; run < 50; ++run) {
    auto r = request("/bin/sh", {"-c", "cat; echo done >&2"});
    r.stdin_mode = r.stderr_mode = Stdio::Pipe;
    auto child = spawn(r);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(write_all(child->stdin_pipe, "run " + std::to_string(run) + "\n"));
    // cat runs until its input ends, so without this the shell would never reach the echo.
    child->stdin_pipe.reset();
    LineReader out(std::move(child->stdout_pipe));
    LineReader err(std::move(child->stderr_pipe));
    EXPECT_EQ(out.next_line(), "run " + std::to_string(run));
    // This second call meets the end of the pipe and closes the descriptor.
    EXPECT_EQ(out.next_line(), std::nullopt);
    EXPECT_EQ(err.next_line(), "done");
    EXPECT_EQ(err.next_line(), std::nullopt);
    ASSERT_TRUE(wait_for_exit(*child, clock, std::chrono::seconds(20), std::chrono::milliseconds(5)));
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace kuvo_common
