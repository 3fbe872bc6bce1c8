/*
 * Checks the route code without touching the host's routing table. The parser gets literal `ip
 * route` text, and the runners get stub scripts whose full path stands where `ip` would. The
 * stubs' log shows which commands ran and in which order, and a LogCapture shows what was reported
 * about failures.
 */
#include "kuvo-tun/system/route.h"

#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-tun/system/helper.h"
#include "kuvo-tun/system/tests/stub_dir.h"

namespace kuvo_tun {
namespace {

using testing::StubDir;

// A line counts when its first word is `default` and it names both a gateway and a device;
// otherwise the search moves on to the next line.
TEST(ParseDefaultRoute, FirstDefaultLineWithGatewayAndDevice) {
  struct Case {
    const char* name;
    std::string_view output;
    std::optional<UplinkRoute> route;
  };
  const Case cases[] = {
      {"plain", "default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n",
       UplinkRoute{"wlan0", "192.168.1.1"}},
      {"no gateway", "default dev ppp0 scope link\n", std::nullopt},
      {"first complete line wins",
       "default dev ppp0 scope link\r\ndefault via 10.0.0.1 dev eth0\ndefault via 10.0.0.9 dev eth9\n",
       UplinkRoute{"eth0", "10.0.0.1"}},
      {"later pair replaces earlier", "default via 1.1.1.1 dev a via 2.2.2.2 dev b",
       UplinkRoute{"b", "2.2.2.2"}},
      {"tabs and form feeds", "\tdefault\fvia  10.1.1.1\tdev eth1\r\n", UplinkRoute{"eth1", "10.1.1.1"}},
      {"not a default line", "10.0.0.0/8 via 10.0.0.1 dev eth0\n", std::nullopt},
      {"keyword at the end", "default via 10.0.0.1 dev", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_default_route(c.output), c.route) << c.name;
}

// 200000 bytes are more than a pipe holds by default, so the output must be read while the program
// runs; waiting for its exit first would block both sides.
TEST(RunHelperOutput, CapturesBothStreamsAndLargeOutput) {
  StubDir stubs;
  const std::string talk =
      stubs.add("talk", "echo out-line; echo err-line >&2; head -c 200000 /dev/zero | tr '\\0' x; exit 4");
  const auto run = run_helper(talk, {"a"}, {.input = std::nullopt, .capture = true});
  ASSERT_TRUE(run.has_value());
  // A non-zero exit is still a completed run, reported in the result and not as an error.
  EXPECT_EQ(run->exit.code, 4);
  EXPECT_EQ(run->out.substr(0, 9), "out-line\n");
  // The 9 is "out-line" with its newline.
  EXPECT_EQ(run->out.size(), 9u + 200000u);
  EXPECT_EQ(run->err, "err-line\n");
}

TEST(RunIp, FailuresAreLoggedWithCommandLineAndTrimmedStderr) {
  StubDir stubs;
  // The octal escape makes printf emit byte 0xFF, which is never valid UTF-8; the log must show
  // U+FFFD in its place. The outer spaces and the newline are there to be trimmed.
  const std::string fails =
      stubs.add("fails", "printf '  RTNETLINK answers: No such process \\377\\n' >&2; exit 2");
  const std::string ok = stubs.add("ok");
  kuvo_common::LogCapture log;
  EXPECT_TRUE(run_ip({ok, "route", "del", "10.0.0.0/8"}));
  EXPECT_FALSE(run_ip({fails, "route", "del", "10.0.0.0/8"}));
  // Nothing exists at this path, so the start itself fails and takes the other message form,
  // without the arguments.
  const std::string missing = (stubs.path() / "absent").string();
  EXPECT_FALSE(run_ip({missing, "x"}));
  const auto lines = log.lines();
  // Three runs, two lines: the successful one logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "kuvo_tun::route");
  EXPECT_EQ(lines[0].level, kuvo_common::LogLevel::Debug);
  EXPECT_EQ(lines[0].message,
            "маршрут: «" + fails +
                " route del 10.0.0.0/8» не отработала: RTNETLINK answers: No such process \uFFFD");
  EXPECT_EQ(lines[1].message,
            "маршрут: " + missing + " не запустился: No such file or directory (os error 2)");
}

// The stub's log gives the exact order of the undo commands, and a command run twice would show up
// as an extra line.
TEST(RouteRecords, RollbackRunsLastFirstOnceAndDropRollsBack) {
  StubDir stubs;
  const std::string undo = stubs.add("undo");
  {
    RouteRecords records;
    records.append({undo, "route", "del", "10.1.0.0/32"});
    records.append({undo, "route", "del", "0.0.0.0/1", "dev", "kuvotun"});
    records.append({undo, "route", "del", "128.0.0.0/1", "dev", "kuvotun"});
    records.rollback_routes();
    EXPECT_TRUE(records.empty());
    records.rollback_routes();  // an empty list runs nothing
    records.append({undo, "-6", "route", "del", "unreachable", "::/1"});
    // The record moves with the list. The source must end up empty, or both destructors would run
    // the same undo.
    RouteRecords moved = std::move(records);
    EXPECT_TRUE(records.empty());
  }
  // The first three lines come from the explicit rollback, in reverse order of appending; the last
  // comes from the destructor of `moved`.
  EXPECT_EQ(stubs.calls(), (std::vector<std::string>{
                               "undo route del 128.0.0.0/1 dev kuvotun",
                               "undo route del 0.0.0.0/1 dev kuvotun",
                               "undo route del 10.1.0.0/32",
                               "undo -6 route del unreachable ::/1",
                           }));
}

}  // namespace
}  // namespace kuvo_tun
