#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/lib/netns.h"

namespace kuvo_test {
namespace {

bool namespace_listed(const std::string& name) {
  auto list = command_output({"ip", "netns", "list"});
  return list && list->find(name) != std::string::npos;
}

TEST(NetnsHarness, TwoNamespacesTalkOverVethAndLeaveNothingBehind) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  std::string name_a, name_b;
  {
    auto a = Netns::create("a");
    auto b = Netns::create("b");
    ASSERT_TRUE(a && b);
    name_a = (*a)->name();
    name_b = (*b)->name();
    ASSERT_TRUE(link_veth(**a, "10.231.0.1/24", **b, "10.231.0.2/24"));
    EXPECT_EQ((*a)->run({"ping", "-c1", "-W2", "10.231.0.2"}), 0);

    // A socket made on a thread that entered b listens inside b, not on the host.
    int listener = -1;
    std::thread([&] {
      EnterNetns in(**b);
      ASSERT_TRUE(in.ok());
      listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(7001);
      inet_pton(AF_INET, "10.231.0.2", &addr.sin_addr);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(listener, 1), 0);
    }).join();
    EXPECT_EQ((*a)->run({"bash", "-c", "exec 3<>/dev/tcp/10.231.0.2/7001"}), 0);
    close(listener);

    auto sleeper = (*b)->start({"sleep", "60"});
    EXPECT_GT(sleeper.pid(), 0);
    EXPECT_TRUE(namespace_listed(name_a));
  }
  EXPECT_FALSE(namespace_listed(name_a));
  EXPECT_FALSE(namespace_listed(name_b));
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
}

std::string comm_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string text;
  std::getline(comm, text);
  return text;
}

pid_t said_pid(const std::string& said) { return std::stoi(said.substr(said.rfind(' ') + 1)); }

// A test process that dies by a signal must not leave its namespace, nor what it
// started inside: TERM, INT and HUP are handled at once; KILL cannot be, so the next
// run sweeps it.
TEST(NetnsHarness, NamespacesOfADeadProcessAreRemoved) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      auto ns = Netns::create("dying");
      Child sleeper = ns ? (*ns)->start({"sleep", "60"}) : Child();
      const std::string said = (ns ? (*ns)->name() : "") + " " + std::to_string(sleeper.pid());
      (void)!write(fds[1], said.c_str(), said.size());
      close(fds[1]);
      // Neither object runs its destructor: only the signal handler cleans up.
      (void)ns.value().release();
      new Child(std::move(sleeper));
      // The sleeper must be inside (ip has entered and run it) before the signal.
      for (int i = 0; i < 200 && comm_of(said_pid(said)) != "sleep"; ++i) usleep(10000);
      raise(sig);
      _exit(0);
    }
    close(fds[1]);
    char buf[128] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    std::istringstream said(buf);
    std::string name;
    pid_t sleeper = -1;
    said >> name >> sleeper;
    ASSERT_GT(sleeper, 0);
    if (sig == SIGKILL) {
      EXPECT_TRUE(namespace_listed(name));
      sweep_stale_namespaces();
    }
    EXPECT_FALSE(namespace_listed(name)) << "signal " << sig;
    for (int i = 0; i < 100 && !process_gone(sleeper); ++i) usleep(10000);
    EXPECT_TRUE(process_gone(sleeper)) << "signal " << sig << ": the process started inside lives on";
    if (!process_gone(sleeper)) kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace kuvo_test
