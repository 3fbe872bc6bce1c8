// The TCP tables as the kernel prints them, over fixture files.
#include "core/src/engine_run/tcp_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

using kuvo_common::IpAddr;

// An endpoint field is an address of exactly 8 hex digits for IPv4 or 32 for IPv6, a colon and a
// hex port. The family is given by the caller and not guessed from the length.
TEST(TcpTable, EndpointFieldsParse) {
  struct Case {
    const char* field;
    bool ipv6;
    std::optional<std::string> addr;  // nothing: the field fails
    std::uint16_t port = 0;
  };
  // The address digits are a little-endian number: 0100007F holds the bytes 7F 00 00 01 in
  // reverse, hence 127.0.0.1. In the 20010DB8 row each group turns round by itself, giving
  // b80d:120 in front and 100:0 at the end. A port may have a plus sign and lower-case digits, but
  // 10000 exceeds 16 bits and fails.
  const Case cases[] = {
      {"0100007F:1F90", false, "127.0.0.1", 8080},
      {"0100007f:+1f90", false, "127.0.0.1", 8080},
      {"0201A8C0:0050", false, "192.168.1.2", 80},
      // ::1 and the mapped 10.0.0.1, each 32-bit group little-endian.
      {"00000000000000000000000001000000:01BB", true, "::1", 443},
      {"0000000000000000FFFF00000100000A:1F90", true, "::ffff:10.0.0.1", 8080},
      {"20010DB8000000000000000000000001:0016", true, "b80d:120::100:0", 22},
      {"100007F:1F90", false, std::nullopt},
      {"0100007F0:1F90", false, std::nullopt},
      {"0100007F:1F90", true, std::nullopt},
      {"000000000000000000000000010000000:01BB", true, std::nullopt},
      {"0100007F:", false, std::nullopt},
      {"0100007F:10000", false, std::nullopt},
      {"0100007F:1F9G", false, std::nullopt},
      {"0100007G:1F90", false, std::nullopt},
      {"0100007F", false, std::nullopt},
      {"0100007F:-1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto endpoint = parse_tcp_endpoint(c.field, c.ipv6);
    // A case without an address expects failure, and its port is not looked at.
    if (!c.addr) {
      EXPECT_FALSE(endpoint.has_value()) << c.field;
      continue;
    }
    ASSERT_TRUE(endpoint.has_value()) << c.field;
    EXPECT_EQ(endpoint->addr, *IpAddr::parse(*c.addr)) << c.field << " gave " << endpoint->addr.to_string();
    EXPECT_EQ(endpoint->port, c.port) << c.field;
  }
}

// Binary mode and a plain stream write put the bytes down unchanged, which the cases with invalid
// UTF-8 depend on.
std::filesystem::path write_table(const kuvo_test::TempDir& dir, const std::string& text) {
  const auto path = dir / "tcp";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// One table line: slot, local, remote, state, four fields, then the inode.
std::string line(const std::string& local, const std::string& remote, const std::string& state,
                 const std::string& inode) {
  // The inode is the tenth field, and the fields after it are there because the kernel prints them
  // too.
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  1000 0 " +
         inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

// A row survives if its inode is in the set, its state is a live one and its line is well formed.
// The local port identifies the survivors.
TEST(TcpTable, KeepsLiveConnectionsOfTheGivenInodes) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string a = "0100007F:1F90";
  const std::string b = "0201A8C0:0050";
  // Inodes are compared as whole text, so the row with "10" is dropped although it begins like
  // "100".
  const std::unordered_set<std::string> inodes = {"100", "101", "102", "103", "104", "105", "106"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint16_t> local_ports;
  };
  // Port 8080 stands for endpoint a. State 08, close-wait, is still live and is kept beside 06, 07
  // and 0A, which are not. The short line has nine fields, so its 100 is not in the inode's place.
  // Broken bytes do no harm in the heading, which is skipped unread, but further down they end the
  // read: rows before them are kept, those after are lost.
  const Case cases[] = {
      {"established and lower-case 0b kept",
       header + line(a, b, "01", "100") + line("0100007F:0001", b, "0b", "101"),
       {8080, 1}},
      {"time-wait, close and listen dropped",
       header + line(a, b, "06", "100") + line(a, b, "07", "101") + line(a, b, "0A", "102") +
           line("0100007F:0002", b, "08", "103"),
       {2}},
      {"unknown inode dropped", header + line(a, b, "01", "999") + line(a, b, "01", "10"), {}},
      {"short line dropped",
       header + "   0: " + a + " " + b + " 01 0 0 0 0 100\n" + line(a, b, "02", "104"),
       {8080}},
      {"bad endpoint dropped",
       header + line("0100007:1F90", b, "01", "100") + line(a, b, "01", "105"),
       {8080}},
      {"broken header skipped", "\xff\xfe broken\n" + line(a, b, "01", "106"), {8080}},
      {"invalid UTF-8 ends the read",
       header + line(a, b, "01", "100") + "\xff\xfe\n" + line("0100007F:0003", b, "01", "101"),
       {8080}},
      {"header alone", header, {}},
  };
  // A new folder for each case keeps one table from being read in place of another.
  for (const auto& c : cases) {
    kuvo_test::TempDir dir;
    const auto entries = read_tcp_table(write_table(dir, c.text), false, inodes);
    std::vector<std::uint16_t> ports;
    for (const auto& entry : entries) ports.push_back(entry.local_port);
    EXPECT_EQ(ports, c.local_ports) << c.name;
  }
}

// The two ends differ in address and port, so swapped ends would show. The heading is only
// skipped, so any text will do there.
TEST(TcpTable, EntriesCarryBothEndsAndTheFamily) {
  kuvo_test::TempDir dir;
  const auto path = write_table(dir, "header\n" + line("0000000000000000FFFF00000100000A:1F90",
                                                       "00000000000000000000000001000000:01BB", "01", "7"));
  const auto entries = read_tcp_table(path, true, {"7"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].local_addr, *IpAddr::parse("::ffff:10.0.0.1"));
  EXPECT_EQ(entries[0].remote_addr, *IpAddr::parse("::1"));
  EXPECT_EQ(entries[0].local_port, 8080);
  EXPECT_EQ(entries[0].remote_port, 443);
  EXPECT_TRUE(entries[0].ipv6);
  // A table that does not exist reads as empty and is not an error.
  EXPECT_TRUE(read_tcp_table(dir / "missing", false, {"7"}).empty());
}

}  // namespace
}  // namespace kuvocore
