// Process lookup against real sockets: a Python process in a fresh namespace opens
// TCP and UDP sockets, and the probe (run in the same namespace) finds their owner.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kuvo_test::Netns;

constexpr const char* kSockets = R"(
import socket, sys, time
t4 = socket.socket(); t4.bind(("127.0.0.1", 0)); t4.listen()
t6 = socket.socket(socket.AF_INET6); t6.bind(("::1", 0)); t6.listen()
u4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u4.bind(("0.0.0.0", 0))
u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); u6.bind(("::1", 0))
dual = socket.socket(socket.AF_INET6)
dual.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
dual.connect(("::ffff:127.0.0.1", t4.getsockname()[1]))
ports = [t4.getsockname()[1], t6.getsockname()[1], u4.getsockname()[1], u6.getsockname()[1], dual.getsockname()[1]]
with open(sys.argv[1] + ".part", "w") as f:
    f.write(" ".join(map(str, ports)))
import os; os.rename(sys.argv[1] + ".part", sys.argv[1])
time.sleep(120)
)";

TEST(ProcessLookupNetns, FindsOwnersOfRealSockets) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  auto ns = Netns::create("proc");
  ASSERT_TRUE(ns) << ns.error();
  ASSERT_EQ((*ns)->run({"ip", "link", "set", "lo", "up"}), 0);

  const kuvo_test::TempDir dir("kuvo-proc-netns");
  const fs::path ports_file = dir / "ports";
  auto child = (*ns)->start({"/usr/bin/python3", "-c", kSockets, ports_file.string()});
  // Wait for the sockets (the file appears whole, by rename).
  for (int i = 0; i < 200 && !fs::exists(ports_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(ports_file));
  std::ifstream in(ports_file);
  int tcp4, tcp6, udp4, udp6, dual;
  in >> tcp4 >> tcp6 >> udp4 >> udp6 >> dual;

  const std::string python = fs::canonical("/usr/bin/python3").string();
  const auto probe = [&](std::vector<std::string> prefix, const char* net, const char* addr, int port) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {KUVO_PROCESS_PROBE, net, addr, std::to_string(port)});
    auto out = (*ns)->output(argv);
    std::string s = out ? *out : "(failed)";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  const struct {
    const char* net;
    const char* addr;
    int port;
  } cases[] = {
      {"tcp", "127.0.0.1", tcp4}, {"tcp", "::1", tcp6},
      {"udp", "127.0.0.1", udp4},                              // bound to 0.0.0.0: the port's only line
      {"udp", "::1", udp6},       {"tcp", "127.0.0.1", dual},  // an IPv4 flow from a dual-stack socket
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe({}, c.net, c.addr, c.port), python) << c.net << " " << c.addr << " " << c.port;
    // Another uid without CAP_SYS_PTRACE may not read the process: nothing is found.
    EXPECT_EQ(probe({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                     "--bounding-set=-all"},
                    c.net, c.addr, c.port),
              "none")
        << c.net << " " << c.addr << " " << c.port;
  }
  EXPECT_EQ(probe({}, "tcp", "127.0.0.1", udp4 == 1 ? 2 : 1), "none");
  child.stop();
}

}  // namespace
