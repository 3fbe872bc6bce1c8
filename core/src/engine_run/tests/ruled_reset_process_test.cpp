// The reset of ruled applications over the real /proc, in a namespace the test makes: a
// copy of python3 inside an application folder holds a connection, as does a plain
// python3; only the ruled program's connection ends, and the log counts it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/src/engine_run/ruled_reset.h"
#include "core/src/tests/fixtures.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

namespace fs = std::filesystem;

// Connects, says so, then reports how its first read ended.
constexpr const char* kHolder = R"(
import errno, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.settimeout(10)
print("connected", flush=True)
try:
    print("data" if s.recv(1) else "eof", flush=True)
except OSError as e:
    print(errno.errorcode.get(e.errno, str(e.errno)), flush=True)
)";

// A connection-holding program and the server's end of its connection.
struct Holder {
  // Stays -1 when the fork never happened or failed. The destructor signals only a positive pid,
  // because kill with -1 would reach every process it may signal.
  pid_t pid = -1;
  FILE* out = nullptr;
  int server = -1;

  // Waits until the program prints a line or its output closes; the latter gives "(nothing)". The
  // newline is cut off so that callers can compare bare words.
  std::string line() const {
    char buffer[128] = {};
    if (!std::fgets(buffer, sizeof buffer, out)) return "(nothing)";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The program is killed and also waited for, so no holder of one case is left running, or as a
  // zombie, when the next case starts.
  ~Holder() {
    if (server >= 0) ::close(server);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
};

// Returns nothing because the ASSERT macros need a void function; the results go into the holder,
// which cleans up whatever was reached before a failure.
void start_holder(Holder& holder, const std::string& program, int listener, std::uint16_t port) {
  int pipe_fds[2];
  // Both pipe ends close on exec. The copy that dup2 puts on standard output does not carry that
  // flag, so it is the only write end the program keeps.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  holder.pid = ::fork();
  // When exec fails the child leaves with _exit, which skips the exit handlers and stream buffers
  // copied from the test. Its output closes, and the parent reads "(nothing)" in place of
  // "connected".
  if (holder.pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    const std::string port_text = std::to_string(port);
    ::execl(program.c_str(), program.c_str(), "-c", kHolder, "10.55.0.1", port_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now. Were it still open, a program that died would never
  // produce end of file, and line() would wait forever.
  holder.out = ::fdopen(pipe_fds[0], "r");
  // Waiting for this word before accepting ties the two ends together: holders start one after
  // another, so the connection waiting in the backlog is the one this program made.
  ASSERT_EQ(holder.line(), "connected") << program;
  holder.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(holder.server, 0);
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(holder.server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RoutePlan ruling(std::vector<std::string> names, std::vector<std::string> paths,
                 std::vector<std::string> dirs) {
  RoutePlan plan;
  plan.process_names = std::move(names);
  plan.process_paths = std::move(paths);
  plan.app_dirs = std::move(dirs);
  return plan;
}

TEST(RuledResetProcess, OnlyTheRuledProgramsConnectionEnds) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  auto ns = kuvo_test::Netns::create("rproc");
  ASSERT_TRUE(ns.has_value()) << ns.error();
  ASSERT_EQ((*ns)->add_lo_address("10.55.0.1/32"), 0);
  kuvo_test::EnterNetns inside(**ns);
  ASSERT_TRUE(inside.ok());

  const kuvo_test::TempDir dir;
  const fs::path app = dir / "apps" / "MyApp";
  fs::create_directories(app / "bin");
  const std::string ruled_program = (app / "bin" / "myapp").string();
  // A real copy is needed: the exe link in /proc names the file that was executed, so a symlink to
  // python3 would show the path of python3 and match no rule.
  fs::copy_file("/usr/bin/python3", ruled_program);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.55.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Binding with port 0 made the kernel choose the port; it is read back here and handed to every
  // holder.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  struct Case {
    const char* name;
    RoutePlan plan;
    bool reset;
  };
  const Case cases[] = {
      {"path", ruling({}, {ruled_program}, {}), true},
      {"name in capitals", ruling({"MYAPP"}, {}, {}), true},
      {"folder", ruling({}, {}, {app.string()}), true},
      {"no match", ruling({"otherapp"}, {}, {}), false},
  };
  // Each case starts a fresh pair, because a destroyed connection cannot serve the next case. The
  // ruled program and the rules' spelling of it differ only where the case says so.
  for (const auto& c : cases) {
    Holder ruled;
    Holder plain;
    start_holder(ruled, ruled_program, listener, port);
    start_holder(plain, "/usr/bin/python3", listener, port);
    // The capture spans the reset alone and is ended before its text is examined.
    testing::CapturedStderr captured;
    reset_ruled_connections(c.plan);
    captured.restore();
    // The count is exactly 1: the plain python3 has another path, and the server ends belong to
    // the test's own process. With no match the line must be missing.
    const bool logged =
        captured.text().find("[vpn] 🔁 Сброшено соединений у приложений из правил: 1\n") != std::string::npos;
    EXPECT_EQ(logged, c.reset) << c.name << ": " << captured.text();

    // The plain holder is still blocked in its first read, so this byte arriving as "data" proves
    // its connection outlived the reset.
    const char byte = 'x';
    ASSERT_EQ(::send(plain.server, &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(plain.line(), "data") << c.name;
    if (c.reset) {
      EXPECT_EQ(ruled.line(), "ECONNABORTED") << c.name;
      char got = 0;
      EXPECT_EQ(::recv(ruled.server, &got, 1, 0), -1) << c.name;
      // errno still comes from the recv two lines up; a call placed between them could overwrite
      // it.
      EXPECT_EQ(errno, ECONNRESET) << c.name;
    } else {
      // Without a match the ruled program's connection has to carry data as well, so a reset that
      // ended it silently would be noticed.
      ASSERT_EQ(::send(ruled.server, &byte, 1, MSG_NOSIGNAL), 1);
      EXPECT_EQ(ruled.line(), "data") << c.name;
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace kuvocore
