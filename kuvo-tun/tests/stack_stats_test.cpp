/*
 * Pins down the DNS address arithmetic, the exact text of the counters' report and the environment
 * switch that turns the counters on. The report is read back through a log capture, so a changed
 * word or line order fails the test. The switch test edits the process environment and unsets the
 * variable at the end.
 */
#include "kuvo-tun/stack_stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "kuvo-common/log_capture.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;

TEST(TunnelDnsAddress, AddressPlusOneInsideThePrefix) {
  struct Case {
    const char* address;
    unsigned prefix;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {"172.25.213.1", 30, "172.25.213.2"},
      {"172.25.213.1", 32, nullptr},
      {"10.0.0.1", 31, nullptr},
      {"10.0.0.255", 0, "10.0.1.0"},
      {"10.0.0.255", 40, nullptr},
      {"255.255.255.255", 0, nullptr},
      {"fd00::ffff", 64, "fd00::1:0"},
      {"fd00::1", 128, nullptr},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, nullptr},
      {"172.25.213.3", 30, nullptr},
      {"10.0.0.255", 16, "10.0.1.0"},
      {"10.0.0.255", 24, nullptr},
      {"0.0.0.9", 0, "0.0.0.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto got = tunnel_dns_address(*IpAddr::parse(c.address), c.prefix);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, IpAddr::parse(c.expected));
    }
  }
}

TEST(StackStats, ReportLinesThenZero) {
  kuvo_common::LogCapture capture;
  StackStats stats;
  stats.loop_passes = 3;
  stats.packets_in = 7;
  stats.packets_out = 5;
  stats.udp = 7;
  stats.connections = 2;
  stats.sample = StackStats::Sample{{*IpAddr::parse("172.25.213.1"), 40000}, {*IpAddr::parse("::1"), 53}, 33};
  stats.report_and_reset();
  // Nothing is counted between the two calls, so the second report shows zeros and, with the
  // sample cleared, has three lines instead of four.
  stats.report_and_reset();
  const std::vector<std::string> expected = {
      "тракт: кругов 3, вхолостую 0, немедленных опросов 0, пакетов 7→5 (tcp 0, udp 7, прочее 0), отброшено "
      "0",
      "тракт: соединений 2, прокруток стека 0",
      "тракт: очередь сокета до 0 Б, ждало в буфере до 0 Б, отказов буфера 0",
      "тракт: образец датаграммы 172.25.213.1:40000 → [::1]:53, 33 Б",
      "тракт: кругов 0, вхолостую 0, немедленных опросов 0, пакетов 0→0 (tcp 0, udp 0, прочее 0), отброшено "
      "0",
      "тракт: соединений 0, прокруток стека 0",
      "тракт: очередь сокета до 0 Б, ждало в буфере до 0 Б, отказов буфера 0",
  };
  EXPECT_EQ(capture.messages(), expected);
}

TEST(StackStats, SwitchedOnByAnyUtf8ValueEvenEmpty) {
  ::unsetenv("KUVO_STATS");
  EXPECT_FALSE(stack_stats_enabled());
  ::setenv("KUVO_STATS", "", 1);
  EXPECT_TRUE(stack_stats_enabled());
  ::setenv("KUVO_STATS", "\xff", 1);
  // The byte 0xff never occurs in valid UTF-8, so the variable counts as off although it is set.
  EXPECT_FALSE(stack_stats_enabled());
  ::unsetenv("KUVO_STATS");
}

}  // namespace
}  // namespace kuvo_tun
