/*
 * Checks socket-table parsing on literal lines, then whole lookups against a temporary directory
 * laid out like /proc, so they depend on no live sockets. The fixture writes the tables and the
 * descriptor and executable links; a test lays these out first and then hands the root to a
 * ProcessLookup. The cache test also passes its own clock and moves it by hand, so ageing is
 * tested without waiting.
 */
#include "kuvo-net/process/process_lookup.h"
#include "tests/lib/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace kuvo_net {
namespace {

namespace fs = std::filesystem;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using namespace std::chrono_literals;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string line(std::string_view local, unsigned long inode) {
  return fmt::format(
      "   0: {} 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 {} 1 0 100 0\n", local,
      inode);
}

// A small stand-in for /proc: socket tables, descriptor links and executable links.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "net"); }
  void table(const char* name, const std::string& lines) {
    std::ofstream(root_ / "net" / name) << kHeader << lines;
  }
  // A null exe leaves out the executable link, which stands for a process whose program cannot be
  // read. The socket links dangle: only their text, such as socket:[100], matters.
  void process(unsigned pid, const char* exe, std::vector<unsigned long> inodes) {
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    if (exe != nullptr) fs::create_symlink(exe, dir / "exe");
    int fd = 3;
    for (auto inode : inodes) {
      fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(fd++));
    }
    fs::create_symlink("/dev/null", dir / "fd" / "0");
  }
  kuvo_test::TempDir root_{"kuvo-proc"};
};

SocketAddr sock(const char* ip, std::uint16_t port) { return SocketAddr{*IpAddr::parse(ip), port}; }

TEST(ProcNetLine, Parses) {
  auto v4 = parse_proc_net_line("   1: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 12345 1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->local, sock("127.0.0.1", 8080));
  EXPECT_EQ(v4->inode, 12345u);
  // Each group of eight digits is one 32-bit word with its bytes reversed: FFFF0000 gives 00 00 FF
  // FF and 0100007F gives 7F 00 00 01.
  auto v6 = parse_proc_net_line("0: 0000000000000000FFFF00000100007F:0050 x 0A 0:0 0:0 0 0 0 77");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->local, sock("::ffff:127.0.0.1", 80));
  auto v6b = parse_proc_net_line("0: 00000000000000000000000001000000:01BB x 0A 0:0 0:0 0 0 0 78");
  ASSERT_TRUE(v6b);
  EXPECT_EQ(v6b->local, sock("::1", 443));
  // In order: empty, the header, nine fields with no inode, a seven-digit address, a five-digit
  // port, no colon, a digit that is not hexadecimal, a negative inode.
  for (const char* bad :
       {"", kHeader, "0: 0100007F:1F90 x 0A 0:0 0:0 0 0 0", "0: 0100007:1F90 x 0A 0:0 0:0 0 0 0 1",
        "0: 0100007F:11F90 x 0A 0:0 0:0 0 0 0 1", "0: 0100007F1F90 x 0A 0:0 0:0 0 0 0 1",
        "0: 0100007G:1F90 x 0A 0:0 0:0 0 0 0 1", "0: 0100007F:1F90 x 0A 0:0 0:0 0 0 0 -1"}) {
    EXPECT_FALSE(parse_proc_net_line(bad)) << bad;
  }
}

TEST_F(FakeProc, FindsOwnersByAddressWildcardAndMappedForms) {
  table("tcp", line("0100007F:1F90", 100) + line("0200007F:1F91", 101) + line("0300007F:1F91", 102));
  table("tcp6", line("0000000000000000FFFF00000500007F:2000", 103));
  table("udp", line("00000000:0035", 104));
  table("udp6", "");
  process(10, "/usr/bin/alpha", {100});
  process(20, "/opt/beta/beta", {103, 104});
  process(30, nullptr, {101});  // its executable cannot be read
  ProcessLookup lookup(root_.path());
  const struct {
    Network net;
    SocketAddr source;
    std::optional<std::string> path;
  } cases[] = {
      {Network::Tcp, sock("127.0.0.1", 8080), "/usr/bin/alpha"},
      {Network::Tcp, sock("::ffff:127.0.0.1", 8080), "/usr/bin/alpha"},  // IPv6 table first, then IPv4
      {Network::Tcp, sock("127.0.0.5", 8192), "/opt/beta/beta"},         // dual-stack socket, mapped form
      {Network::Udp, sock("10.1.2.3", 53), "/opt/beta/beta"},            // the one wildcard line of the port
      {Network::Tcp, sock("127.0.0.9", 0x1F91), std::nullopt},           // two lines with the port: ambiguous
      {Network::Tcp, sock("127.0.0.2", 0x1F91), std::nullopt},           // exact, but the exe is unreadable
      {Network::Tcp, sock("127.0.0.3", 0x1F91), std::nullopt},           // exact, but no process holds it
      {Network::Udp, sock("127.0.0.1", 8080), std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = lookup.lookup_flow_process(c.net, c.source);
    EXPECT_EQ(info ? std::optional(info->path) : std::nullopt, c.path) << c.source.to_string();
  }
  EXPECT_EQ(lookup.lookup_flow_process(Network::Udp, sock("10.1.2.3", 53))->name, "beta");
  // Five lookups succeeded, but they reached only two processes.
  EXPECT_EQ(lookup.cached_executables(), 2u);  // nothing cached for the unreadable one
}

TEST_F(FakeProc, ExecutableCacheAgesAndEmpties) {
  std::string lines;
  // The bound is inclusive, which makes 257 processes, one more than the cache holds. Process 100
  // + i owns inode 1000 + i on port 2000 + i.
  for (unsigned i = 0; i <= kExeCacheLimit; ++i) {
    lines += line(fmt::format("0100007F:{:04X}", 2000 + i), 1000 + i);
    process(100 + i, fmt::format("/usr/bin/p{}", i).c_str(), {1000 + i});
  }
  table("tcp", lines);
  auto now = std::chrono::steady_clock::time_point(100h);
  // The clock captures now by reference, so the lookup sees later changes to it.
  ProcessLookup lookup(root_.path(), [&] { return now; });
  EXPECT_EQ(lookup.lookup_flow_process(Network::Tcp, sock("127.0.0.1", 2000))->path, "/usr/bin/p0");
  // Replaced in place: seen only once the cache entry is 60 s old.
  fs::remove(root_ / "100" / "exe");
  fs::create_symlink("/usr/bin/new", root_ / "100" / "exe");
  now += 59s;
  EXPECT_EQ(lookup.lookup_flow_process(Network::Tcp, sock("127.0.0.1", 2000))->path, "/usr/bin/p0");
  // At exactly 60 s the entry has expired. The hit at 59 s did not renew it, or it would now be
  // only 1 s old.
  now += 1s;
  EXPECT_EQ(lookup.lookup_flow_process(Network::Tcp, sock("127.0.0.1", 2000))->path, "/usr/bin/new");
  // 257 distinct processes within 60 s: the 257th empties the cache.
  for (unsigned i = 1; i < kExeCacheLimit; ++i)
    ASSERT_TRUE(lookup.lookup_flow_process(Network::Tcp, sock("127.0.0.1", 2000 + i)));
  // One entry for process 100, read again above, and 255 from the loop.
  EXPECT_EQ(lookup.cached_executables(), kExeCacheLimit);
  ASSERT_TRUE(lookup.lookup_flow_process(Network::Tcp, sock("127.0.0.1", 2000 + kExeCacheLimit)));
  // The newcomer is stored after the emptying, so it is the only entry left.
  EXPECT_EQ(lookup.cached_executables(), 1u);
}

}  // namespace
}  // namespace kuvo_net
