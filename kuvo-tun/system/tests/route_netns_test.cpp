// The route helper and the uplink lookup against the real `ip` inside namespaces made
// by the test.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <functional>

#include "kuvo-common/log_capture.h"
#include "kuvo-tun/system/bypass.h"
#include "kuvo-tun/system/route.h"
#include "tests/lib/netns.h"

namespace kuvo_tun {
namespace {

using kuvo_test::EnterNetns;
using kuvo_test::Netns;

// A failing `ip` yields the marker, which matches no route the tests look for.
std::string routes(const Netns& ns) { return ns.output({"ip", "-4", "route", "show"}).value_or("<failed>"); }

// Runs `fn` in a child process that is inside `ns` with its own /sys, as a process of
// that namespace sees it (sysfs shows the namespace of whoever mounted it). The
// child's answer comes back as text.
std::string in_namespace_with_sysfs(const Netns& ns, const std::function<std::string()>& fn) {
  // The child has its own memory, so its answer can only return through this pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<pipe>";
  // A separate process, because the changes of mount and network namespace below must not reach
  // the test itself.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Stays as the answer if any setup step fails, so the caller's comparison shows where it went
    // wrong.
    std::string answer = "<setup>";
    const int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // The order matters. Without a mount namespace of its own and private propagation, the /sys
    // changes would reach the host. The network namespace is joined before sysfs is mounted, since
    // the mounter decides what it shows. The chain stops at the first failure.
    if (target >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::setns(target, CLONE_NEWNET) == 0 && ::umount2("/sys", MNT_DETACH) == 0 &&
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0) {
      answer = fn();
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[256];
  // read returns 0 only once every write end is closed: the parent's just above, the child's when
  // it exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  // Collected to reap the child, not examined: a child that dies before writing leaves an empty
  // answer, which matches no expected text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

// Text form of a lookup, such as "veth0 7", so that it can cross the pipe and be compared
// directly.
std::string describe(const std::optional<Uplink>& uplink) {
  return uplink ? uplink->name + " " + std::to_string(uplink->index) : "none";
}

class RouteNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    auto a = Netns::create("rt");
    auto b = Netns::create("rtpeer");
    ASSERT_TRUE(a && b);
    ns_ = std::move(*a);
    peer_ = std::move(*b);
    ASSERT_TRUE(kuvo_test::link_veth(*ns_, "10.77.0.1/24", *peer_, "10.77.0.2/24"));
  }
  // Both stay null when SetUp skips.
  std::unique_ptr<Netns> ns_, peer_;
};

// Covers a refused add, an undo that fails halfway through the rollback, and a list that is
// dropped while still holding a route.
TEST_F(RouteNetns, RecordsOnlySuccessfulAddsAndRollsBackLastFirst) {
  // Declared before the records, so it is destroyed after them and their undo commands still run
  // in this namespace.
  EnterNetns in(*ns_);
  ASSERT_TRUE(in.ok());
  // Commands are run and logged with this full path, so the expected messages are built from it.
  const std::string& ip = ip_program_path();
  ASSERT_EQ(ip.front(), '/');

  kuvo_common::LogCapture log;
  {
    // The inner block ends the list's life before the last check of the test.
    RouteRecords records;
    // The bring-up's pattern: run the add, record the undo only when it worked.
    const auto add = [&](ArgList add_args, ArgList undo_args) {
      ArgList command{ip};
      command.insert(command.end(), add_args.begin(), add_args.end());
      if (!run_ip(command)) return false;
      ArgList undo{ip};
      undo.insert(undo.end(), undo_args.begin(), undo_args.end());
      records.append(std::move(undo));
      return true;
    };
    EXPECT_TRUE(add({"route", "add", "10.200.0.7/32", "via", "10.77.0.2", "dev", "veth0"},
                    {"route", "del", "10.200.0.7/32"}));
    EXPECT_TRUE(
        add({"route", "add", "0.0.0.0/1", "dev", "veth0"}, {"route", "del", "0.0.0.0/1", "dev", "veth0"}));
    // No such device: not added, so not recorded.
    EXPECT_FALSE(add({"route", "add", "128.0.0.0/1", "dev", "kuvotun"},
                     {"route", "del", "128.0.0.0/1", "dev", "kuvotun"}));
    EXPECT_TRUE(add({"route", "add", "128.0.0.0/1", "dev", "veth0"},
                    {"route", "del", "128.0.0.0/1", "dev", "veth0"}));
    // Four adds, three records: the one for the missing device left none.
    ASSERT_EQ(records.records().size(), 3u);

    const std::string before = routes(*ns_);
    EXPECT_NE(before.find("10.200.0.7 via 10.77.0.2"), std::string::npos) << before;
    EXPECT_NE(before.find("0.0.0.0/1 dev veth0"), std::string::npos) << before;
    EXPECT_NE(before.find("128.0.0.0/1 dev veth0"), std::string::npos) << before;

    // Someone else removed one route already: its undo fails, is logged, and the
    // rollback goes on with the others.
    ASSERT_EQ(ns_->run({"ip", "route", "del", "0.0.0.0/1", "dev", "veth0"}), 0);
    records.rollback_routes();
    // The failed undo is dropped as well, not kept for another try.
    EXPECT_TRUE(records.empty());
    const std::string after = routes(*ns_);
    EXPECT_EQ(after.find("10.200.0.7"), std::string::npos) << after;
    EXPECT_EQ(after.find("128.0.0.0/1"), std::string::npos) << after;

    // The failed add and the failed undo, in that order, each with its command line.
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    // rfind from position 0 is a prefix test. What follows is the error text of `ip` itself, which
    // may vary between systems.
    EXPECT_EQ(messages[0].rfind("маршрут: «" + ip + " route add 128.0.0.0/1 dev kuvotun» не отработала: ", 0),
              0u)
        << messages[0];
    EXPECT_EQ(messages[1].rfind("маршрут: «" + ip + " route del 0.0.0.0/1 dev veth0» не отработала: ", 0), 0u)
        << messages[1];

    // Dropping a list removes what it still holds.
    ASSERT_TRUE(add({"route", "add", "10.201.0.0/16", "dev", "veth0"}, {"route", "del", "10.201.0.0/16"}));
  }
  // No explicit rollback ran for this route; the destructor at the end of the block removed it.
  EXPECT_EQ(routes(*ns_).find("10.201.0.0/16"), std::string::npos);
}

// Installs the split routes over leftovers. A node route that already exists is taken over and
// later removed, while a half held by someone else is neither recorded nor removed.
TEST_F(RouteNetns, SplitRoutesRecordWhatTheyAddedAndTakeOverALeftNodeRoute) {
  EnterNetns in(*ns_);
  ASSERT_TRUE(in.ok());
  // The unreachable IPv6 routes can be added only with IPv6 enabled in the namespace.
  ASSERT_EQ(ns_->run({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0"}), 0);
  // Supplies the gateway and device that the node routes are expected to use.
  ASSERT_EQ(ns_->run({"ip", "route", "add", "default", "via", "10.77.0.2", "dev", "veth0"}), 0);
  // What a killed engine left behind, and a half that someone else holds.
  ASSERT_EQ(ns_->run({"ip", "route", "add", "10.200.0.7/32", "via", "10.77.0.2", "dev", "veth0"}), 0);
  // Same prefix and metric as the engine's own add, which the kernel therefore refuses.
  ASSERT_EQ(ns_->run({"ip", "route", "add", "128.0.0.0/1", "dev", "veth0", "metric", "0"}), 0);

  kuvo_common::LogCapture log;
  // One node with a leftover route, one without, and an IPv6 node, for which neither a record nor
  // a message is expected.
  const std::vector<kuvo_common::IpAddr> nodes = {kuvo_common::IpAddr::v4(10, 200, 0, 7),
                                                  kuvo_common::IpAddr::v4(10, 200, 0, 8),
                                                  *kuvo_common::IpAddr::parse("2001:db8::7")};
  // veth0 plays both parts here, uplink and tunnel interface.
  RouteRecords records = install_split_routes("veth0", nodes);
  const std::string& ip = ip_program_path();
  const std::vector<ArgList> expected = {
      {ip, "route", "del", "10.200.0.7/32"},
      {ip, "route", "del", "10.200.0.8/32"},
      {ip, "route", "del", "0.0.0.0/1", "dev", "veth0"},
      {ip, "-6", "route", "del", "unreachable", "::/1"},
      {ip, "-6", "route", "del", "unreachable", "8000::/1"},
  };
  EXPECT_EQ(records.records(), expected);
  const std::string during = routes(*ns_);
  for (const char* route : {"10.200.0.7 via 10.77.0.2 dev veth0", "10.200.0.8 via 10.77.0.2 dev veth0",
                            "0.0.0.0/1 dev veth0", "128.0.0.0/1 dev veth0"})
    EXPECT_NE(during.find(route), std::string::npos) << route << " in\n" << during;

  records.rollback_routes();
  const std::string after = routes(*ns_);
  for (const char* gone : {"10.200.0.7", "10.200.0.8", "0.0.0.0/1"})
    EXPECT_EQ(after.find(gone), std::string::npos) << gone << " in\n" << after;
  EXPECT_NE(after.find("128.0.0.0/1 dev veth0"), std::string::npos) << "not ours, so not removed:\n" << after;
  // The marker differs from the empty string, so a failing `ip` cannot pass for an empty table.
  EXPECT_EQ(ns_->output({"ip", "-6", "route", "show", "type", "unreachable"}).value_or("<failed>"), "");
  const auto messages = log.messages();
  // Only the refused half is reported; taking over the leftover node route logs nothing.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("маршрут: «" + ip + " route add 128.0.0.0/1 dev veth0» не отработала: ", 0), 0u)
      << messages[0];
}

// run_command takes the arguments without the program, and its error text says plain `ip` instead
// of the full path.
TEST_F(RouteNetns, RunCommandReportsStageStart) {
  EnterNetns in(*ns_);
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(run_command({"link", "set", "veth0", "mtu", "1400"}).has_value());
  EXPECT_NE(ns_->output({"ip", "link", "show", "veth0"}).value_or("").find("mtu 1400"), std::string::npos);
  EXPECT_EQ(run_command({"link", "set", "kuvotun", "up"}).error(),
            (StageError{"start", "ip link set kuvotun up — неудача"}));
}

TEST_F(RouteNetns, FindUplinkFollowsTheDefaultRoute) {
  // Runs in the child, where /sys and the routing table both belong to the test's namespace.
  const auto lookup = [] { return describe(find_uplink()); };
  // The veth link alone gives a connected route but no default one, hence no uplink.
  EXPECT_EQ(in_namespace_with_sysfs(*ns_, lookup), "none");

  ASSERT_EQ(ns_->run({"ip", "route", "add", "default", "via", "10.77.0.2", "dev", "veth0"}), 0);
  // The kernel assigns the index, so it is read back instead of being fixed. An unreadable one
  // becomes "?", which cannot match.
  const std::string index = ns_->output({"cat", "/sys/class/net/veth0/ifindex"}).value_or("?");
  EXPECT_EQ(in_namespace_with_sysfs(*ns_, lookup),
            "veth0 " + std::string(parse_ifindex(index) ? std::to_string(*parse_ifindex(index)) : "?"));

  // A default route without a gateway is not an uplink.
  ASSERT_EQ(ns_->run({"ip", "route", "replace", "default", "dev", "veth0"}), 0);
  EXPECT_EQ(in_namespace_with_sysfs(*ns_, lookup), "none");
}

TEST_F(RouteNetns, BindToUplinkBindsAndFailsOnceTheInterfaceIsGone) {
  EnterNetns in(*ns_);
  ASSERT_TRUE(in.ok());
  // Created after entering the namespace, so the socket belongs to it and can see veth0.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // No interface has index 0, so the bind below can only succeed by name.
  const UplinkBinder hook(Uplink{"veth0", 0});
  EXPECT_TRUE(hook(fd));
  // IFNAMSIZ counts the terminating zero, so the longest interface name fits.
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "veth0");
  ::close(fd);

  // The hook keeps its copy of the name, which now matches nothing. It must report failure, or the
  // caller would go on with an unbound socket.
  ASSERT_EQ(ns_->run({"ip", "link", "del", "veth0"}), 0);
  const int fd2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(hook(fd2));
  ::close(fd2);
}

}  // namespace
}  // namespace kuvo_tun
