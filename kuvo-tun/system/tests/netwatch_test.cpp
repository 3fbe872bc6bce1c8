// The uplink watcher: the routing table reader, the route's log form, and the polling
// watcher on a manual clock.
#include "kuvo-tun/system/netwatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/runtime.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_tun {
namespace {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;

// Has the layout of the kernel's route table; the parser drops the first line without looking at
// it, so each table needs one.
constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one row of eleven columns. Addresses are hexadecimal with the bytes reversed, as the
// kernel prints them on a little-endian machine: "0101A8C0" is C0 A8 01 01 read backwards,
// 192.168.1.1. The mask defaults to zero, which a default route needs.
std::string line(std::string_view iface, std::string_view dest, std::string_view gateway,
                 std::string_view metric, std::string_view mask = "00000000") {
  return fmt::format("{}\t{}\t{}\t0003\t0\t0\t{}\t{}\t0\t0\t0\n", iface, dest, gateway, metric, mask);
}

// A row counts when destination and mask are both zero and its fields parse; among those the
// lowest metric wins, and a tie goes to the earlier row.
TEST(ParseProcRoute, LowestMetricDefaultRouteWins) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<UplinkRoute> route;
  };
  const Case cases[] = {
      {"lower metric wins over the earlier line",
       line("wlan0", "00000000", "0101A8C0", "600") + line("eth0", "00000000", "0100000A", "100"),
       UplinkRoute{"eth0", "10.0.0.1"}},
      {"equal metrics keep the first",
       line("wlan0", "00000000", "0101A8C0", "100") + line("eth0", "00000000", "0100000A", "100"),
       UplinkRoute{"wlan0", "192.168.1.1"}},
      {"gateway 0 reads as 0.0.0.0", line("ppp0", "00000000", "00000000", "0"),
       UplinkRoute{"ppp0", "0.0.0.0"}},
      {"metric with a plus sign", line("eth1", "00000000", "FE01A8C0", "+5"),
       UplinkRoute{"eth1", "192.168.1.254"}},
      {"split routes have a mask and never count", line("kuvotun", "00000000", "00000000", "0", "00000080"),
       std::nullopt},
      {"non-default destination", line("eth0", "0000A8C0", "00000000", "0", "00000000"), std::nullopt},
      {"ten columns are not enough", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\n",
       std::nullopt},
      {"bad metric skips the line",
       line("eth0", "00000000", "0101A8C0", "-1") + line("eth1", "00000000", "0201A8C0", "9"),
       UplinkRoute{"eth1", "192.168.1.2"}},
      {"bad gateway skips the line", line("eth0", "00000000", "0101A8CZ", "1"), std::nullopt},
      {"gateway wider than 32 bits", line("eth0", "00000000", "10101A8C0", "1"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_proc_route(std::string(kHeader) + c.body), c.route) << c.name;
  }
  // The first line is the header, whatever it holds.
  EXPECT_EQ(parse_proc_route(line("eth0", "00000000", "0101A8C0", "1")), std::nullopt);
  // A table that cannot be opened reads the same as one without a default route.
  EXPECT_EQ(default_route_from_proc("/nonexistent/route"), std::nullopt);
}

// The watcher's log lines embed this form, and the tests below compare them word for word.
TEST(DescribeRoute, DebuggingForm) {
  EXPECT_EQ(describe_route(std::nullopt), "None");
  EXPECT_EQ(describe_route(UplinkRoute{"wlan0", "192.168.1.1"}), R"(Some(("wlan0", "192.168.1.1")))");
}

// Runs the polling watcher on one worker thread against a route file the test rewrites. Time is a
// manual clock moved by the test, while the worker needs real time to react, so each step advances
// the clock and then waits for the watcher to sleep again.
class PollingWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table must exist before a watcher starts, because the route read at the start is the one
    // later reads are compared with.
    write_routes(line("eth0", "00000000", "0101A8C0", "100"));
    runtime_ = std::move(*rt::Runtime::create(1));
  }
  // Stops the worker while the clock and the folder it uses still exist.
  void TearDown() override { runtime_.reset(); }

  void write_routes(const std::string& body) {
    const auto tmp = dir_ / "route.tmp";
    std::ofstream(tmp) << kHeader << body;
    // A rename replaces the file in one step, so the worker reads the old table or the new one and
    // not a half-written one.
    std::filesystem::rename(tmp, dir_ / "route");
  }

  UplinkWatchOptions options() {
    return {.route_file = (dir_ / "route").string(), .clock = clock_, .force_polling = true};
  }

  // Lets the watcher reach its next sleep on the manual clock.
  void settle(std::size_t sleepers = 1) {
    // Gives up after about two real seconds. The assertion then fails the test but returns only
    // from this helper, not from its caller.
    for (int i = 0; i < 2000 && clock_->sleepers() != sleepers; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_->sleepers(), sleepers);
  }
  void tick(std::chrono::milliseconds by) {
    clock_->advance(by);
    // A short real pause lets the worker wake and read the file before the sleepers are counted; a
    // count taken too early could still see the old sleep.
    std::this_thread::sleep_for(20ms);
    settle();
  }

  kuvo_test::TempDir dir_{"kuvo-netwatch"};
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(PollingWatcher, NoticesChangesAtTheThreeSecondTickAndMergesThem) {
  kuvo_common::LogCapture log;
  auto [tx, rx] = rt::channel<UplinkChange>(kUplinkChangeCapacity);
  auto watcher = start_uplink_watcher(runtime_->executor(), std::move(tx), options());
  settle();
  EXPECT_EQ(log.messages().front(), R"(слежу за выходом наружу (сейчас Some(("eth0", "192.168.1.1"))))");
  EXPECT_FALSE(rx.try_recv()) << "an unchanged route is no change";

  // "FE00000A" is 10.0.0.254. The two ticks that follow add up to exactly 3000 ms, which pins the
  // poll to its interval from both sides.
  write_routes(line("wlan0", "00000000", "FE00000A", "50"));
  tick(2999ms);
  EXPECT_FALSE(rx.try_recv()) << "noticed before the tick";
  tick(1ms);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(log.messages().back(),
            R"(выход наружу изменился: Some(("eth0", "192.168.1.1")) -> Some(("wlan0", "10.0.0.254")))");

  // Losing the route, then getting another: two changes, one notification waiting.
  write_routes("");
  // Each change gets its own tick, so the watcher sees the empty table as a state of its own; the
  // last message starts from None for that reason.
  tick(3s);
  write_routes(line("eth1", "00000000", "0102A8C0", "1"));
  tick(3s);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv()) << "more than one notification was waiting";
  EXPECT_EQ(log.messages().back(), R"(выход наружу изменился: None -> Some(("eth1", "192.168.2.1")))");

  // A late watcher skips the ticks it missed: one read for a 10 s jump.
  const auto lines_before = log.messages().size();
  // The jump passes the ticks at 12, 15 and 18 seconds, yet only one new log line may appear.
  write_routes(line("eth2", "00000000", "0103A8C0", "1"));
  tick(10s);
  EXPECT_EQ(log.messages().size(), lines_before + 1);
  // The clock has moved 3 + 3 + 3 + 10 = 19 seconds since the start. Ticks stay on multiples of
  // three, so the next is at 21, two seconds away; counting afresh from the late wake-up would
  // give three.
  EXPECT_EQ(clock_->next_deadline(), clock_->now() + 2s);
}

TEST_F(PollingWatcher, GoesOnWhenNobodyListens) {
  auto [tx, rx] = rt::channel<UplinkChange>(kUplinkChangeCapacity);
  auto watcher = start_uplink_watcher(runtime_->executor(), std::move(tx), options());
  settle();
  { auto gone = std::move(rx); }
  // The route has to change here, since only a change makes the watcher try to send into the
  // closed channel.
  write_routes("");
  tick(3s);  // settle() inside asserts the watcher is asleep again, not ended
}

}  // namespace
}  // namespace kuvo_tun
