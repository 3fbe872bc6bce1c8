// Which connections the reset of ruled applications picks, over a /proc look-alike,
// and the destroy request it sends for each.
#include "core/src/engine_run/ruled_reset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

namespace fs = std::filesystem;
using kuvo_common::IpAddr;

RoutePlan ruling(std::vector<std::string> names, std::vector<std::string> paths = {},
                 std::vector<std::string> dirs = {}) {
  RoutePlan plan;
  plan.process_names = std::move(names);
  plan.process_paths = std::move(paths);
  plan.app_dirs = std::move(dirs);
  return plan;
}

// The name rule looks at the last path component only, without regard to case: "app" matches App,
// while "bin", a folder on the way, does not. Path rules compare the whole text, including case.
TEST(RuledReset, ProcessMatchingByNamePathAndFolder) {
  const std::string exe = "/opt/App/bin/App";
  struct Case {
    const char* name;
    RoutePlan plan;
    bool ruled;
  };
  // Folder rules end at a component boundary. "/opt/App", with or without trailing slashes, covers
  // "/opt/App/bin/App"; "/opt/Ap" is a prefix of the text but not a folder above the program.
  const Case cases[] = {
      {"name, case ignored", ruling({"app"}), true},
      {"exact path", ruling({}, {"/opt/App/bin/App"}), true},
      {"path differing in case", ruling({}, {"/opt/app/bin/App"}), false},
      {"folder", ruling({}, {}, {"/opt/App"}), true},
      {"folder with a slash", ruling({}, {}, {"/opt/App/"}), true},
      {"folder with slashes", ruling({}, {}, {"/opt/App//"}), true},
      {"folder prefix of a name", ruling({}, {}, {"/opt/Ap"}), false},
      {"other name", ruling({"bin"}), false},
      {"nothing ruled", RoutePlan{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_is_ruled(c.plan, exe), c.ruled) << c.name;
}

TEST(RuledReset, LoopbackRemotesAreLeftAlone) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.5.6.7", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.0.1", true},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      {"::127.0.0.1", false},
      {"2001:db8::1", false},
  };
  for (const auto& [text, loopback] : cases)
    EXPECT_EQ(is_loopback_remote(*IpAddr::parse(text)), loopback) << text;
}

// The 72 bytes are a 16-byte netlink header and a 56-byte body. Header fields and the state mask
// are in host order, little-endian here, unlike the ports: 8080 is 0x1F, 0x90. The mask bytes
// 0x3E, 0x0B read as 0x0B3E, with bits 1 to 5, 8, 9 and 11 set; time-wait (6), close (7) and
// listen (10) are left out.
TEST(RuledReset, DestroyRequestIsTheKernelsLayout) {
  // Written out field by field: length 72, SOCK_DESTROY, REQUEST|ACK, sequence 1, port 0;
  // family, TCP, no extensions; the state mask; ports in network order; addresses;
  // interface 0; no cookie.
  const std::vector<std::uint8_t> v4 = {
      72, 0,   0,   0,  21,   0,    5,    0,    1,    0,    0,    0,    0, 0, 0, 0,  //
      2,  6,   0,   0,  0x3E, 0x0B, 0,    0,    0x1F, 0x90, 0x01, 0xBB,              //
      10, 0,   0,   2,  0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  //
      93, 184, 216, 34, 0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  //
      0,  0,   0,   0,  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto request_v4 = destroy_request({.local_port = 8080,
                                           .remote_port = 443,
                                           .local_addr = *IpAddr::parse("10.0.0.2"),
                                           .remote_addr = *IpAddr::parse("93.184.216.34"),
                                           .ipv6 = false});
  EXPECT_EQ(std::vector<std::uint8_t>(request_v4.begin(), request_v4.end()), v4);

  const std::vector<std::uint8_t> v6 = {
      72,   0,    0,    0,    21,   0,    5,    0,    1,    0,    0,    0,    0,  0, 0, 0,  //
      10,   6,    0,    0,    0x3E, 0x0B, 0,    0,    0xC0, 0x00, 0x00, 0x50,               //
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 10, 0, 0, 2,  //
      0x20, 0x01, 0x0D, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,    0,  0, 0, 1,  //
      0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto request_v6 = destroy_request({.local_port = 49152,
                                           .remote_port = 80,
                                           .local_addr = *IpAddr::parse("::ffff:10.0.0.2"),
                                           .remote_addr = *IpAddr::parse("2001:db8::1"),
                                           .ipv6 = true});
  EXPECT_EQ(std::vector<std::uint8_t>(request_v6.begin(), request_v6.end()), v6);
}

// A /proc look-alike: process folders with an exe link and socket links in fd, and the
// two TCP tables.
class FakeProc {
 public:
  // The exe link may point at a program that does not exist, since creating a symlink does not
  // check its target; the picked process is thus known by the link's text. Use each pid once: a
  // second call would throw on the existing link.
  void process(std::uint32_t pid, const std::string& exe, const std::vector<std::string>& fd_links) {
    const auto folder = root_ / std::to_string(pid);
    fs::create_directories(folder / "fd");
    fs::create_symlink(exe, folder / "exe");
    // Descriptor names start at 3, the first number after the standard streams.
    for (std::size_t i = 0; i < fd_links.size(); ++i)
      fs::create_symlink(fd_links[i], folder / "fd" / std::to_string(i + 3));
  }
  // Writes the heading line first, as the kernel does. A second call with the same name replaces
  // the table and does not add to it.
  void table(const std::string& name, const std::vector<std::string>& lines) {
    fs::create_directories(root_ / "net");
    std::ofstream out(root_ / "net" / name);
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
           "inode\n";
    for (const auto& line : lines) out << line << "\n";
  }
  // The own pid is a parameter, so a test can make any of the fake processes stand for the
  // service.
  ResetSources sources(std::uint32_t own_pid) const {
    return {.proc_root = root_.path(), .own_pid = own_pid};
  }

 private:
  kuvo_test::TempDir root_;
};

std::string line(const std::string& local, const std::string& remote, const std::string& state, int inode) {
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  1000 0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1";
}

// Ports come back in the order of the entries, so comparing them also checks the order.
std::vector<std::uint16_t> local_ports(const std::vector<TcpSocketEntry>& entries) {
  std::vector<std::uint16_t> ports;
  for (const auto& entry : entries) ports.push_back(entry.local_port);
  return ports;
}

// Each row has its own local port, 1 to 7, so the list of ports tells which rows were picked. Each
// row between the two expected ones breaks a single condition.
TEST(RuledReset, PicksTheRuledProcessesOutsideConnections) {
  FakeProc proc;
  // Inode 13 is held through a pipe link. Row 6 names the same number in the TCP table and must
  // still be passed over, because only socket links count.
  proc.process(100, "/opt/App/bin/App",
               {"socket:[11]", "socket:[12]", "pipe:[13]", "socket:[14]", "socket:[15]"});
  proc.process(200, "/usr/bin/other", {"socket:[21]"});
  proc.process(300, "/opt/App/bin/App", {"socket:[31]"});               // the service itself
  const std::string remote = "0201A8C0:01BB";                           // 192.168.1.2:443
  proc.table("tcp", {line("0100000A:0001", remote, "01", 11),           // ruled, outside: reset
                     line("0100000A:0002", "0100007F:1F90", "01", 12),  // loopback remote: kept
                     line("0100000A:0003", "00000000:0000", "0A", 14),  // listener: kept
                     line("0100000A:0004", remote, "01", 21),           // other program
                     line("0100000A:0005", remote, "01", 31),           // own process
                     line("0100000A:0006", remote, "01", 13)});         // a pipe's inode
  proc.table("tcp6", {line("0000000000000000FFFF00000100000A:0007", "0000000000000000FFFF00000201A8C0:01BB",
                           "01", 15)});

  const RoutePlan ruled = ruling({"APP"});
  // With 300 as the own pid, process 100 alone is ruled and gives inodes 11, 12, 14 and 15. Row 2
  // drops out for its loopback remote and row 3 as a listener, which leaves port 1 from tcp, then
  // port 7 from tcp6. With 100 as the own pid, only process 300 remains, and with it port 5.
  const auto entries = ruled_connections(ruled, proc.sources(300));
  EXPECT_EQ(local_ports(entries), (std::vector<std::uint16_t>{1, 7}));
  ASSERT_EQ(entries.size(), 2u);
  // The flag follows the table the row came from, tcp or tcp6, and later decides the family in the
  // destroy request.
  EXPECT_FALSE(entries[0].ipv6);
  EXPECT_TRUE(entries[1].ipv6);

  // A rule that matches no process and a plan without rules both give an empty list, so an empty
  // plan does not mean every program.
  EXPECT_TRUE(ruled_connections(ruling({"nothing"}), proc.sources(300)).empty());
  EXPECT_TRUE(ruled_connections(RoutePlan{}, proc.sources(300)).empty());
  // The service's own process is never examined, even when it runs a ruled program.
  EXPECT_EQ(local_ports(ruled_connections(ruled, proc.sources(100))), (std::vector<std::uint16_t>{5}));
}

}  // namespace
}  // namespace kuvocore
