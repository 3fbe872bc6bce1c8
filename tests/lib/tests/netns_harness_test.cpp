#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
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

// A test process that dies by a signal must not leave its namespace: TERM is handled
// at once; KILL cannot be, so the next run sweeps it.
TEST(NetnsHarness, NamespacesOfADeadProcessAreRemoved) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  for (int sig : {SIGTERM, SIGKILL}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      auto ns = Netns::create("dying");
      const std::string name = ns ? (*ns)->name() : "";
      (void)!write(fds[1], name.c_str(), name.size());
      close(fds[1]);
      (void)ns.value().release();  // the object never runs its destructor
      raise(sig);
      _exit(0);
    }
    close(fds[1]);
    char buf[128] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    const std::string name = buf;
    if (sig == SIGKILL) {
      EXPECT_TRUE(namespace_listed(name));
      sweep_stale_namespaces();
    }
    EXPECT_FALSE(namespace_listed(name)) << "signal " << sig;
  }
}

}  // namespace
}  // namespace kuvo_test
