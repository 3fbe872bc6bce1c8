// The system-DNS watcher on the kernel's own routes, in namespaces of the test's own:
// the pinned gateway stays listed while its default route exists and counts as gone at
// the first tick after the route is deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/src/engine_run/connection_reset.h"
#include "core/src/resolvers/dns_watcher.h"
#include "core/src/resolvers/system_resolvers.h"
#include "core/src/tests/fixtures.h"
#include "tests/lib/netns.h"

namespace kuvocore {
namespace {

using kuvo_test::Netns;
using std::chrono::seconds;

// The gateway's routes only: the host's resolv.conf files are not this namespace's.
std::vector<ResolverAddress> routes_only() { return system_resolvers({}, dump_ipv4_routes); }

TEST(DnsWatcherNetns, TheGatewayCountsUntilItsDefaultRouteGoes) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  auto app = Netns::create("dnswatch-app");
  auto out = Netns::create("dnswatch-out");
  ASSERT_TRUE(app && out);
  ASSERT_TRUE(kuvo_test::link_veth(**app, "10.77.0.2/24", **out, "10.77.0.1/24"));
  ASSERT_EQ((*app)->run({"ip", "route", "add", "default", "via", "10.77.0.1"}), 0);

  auto clock = std::make_shared<ManualWaitClock>();
  std::atomic<bool> stop{false};
  std::atomic<int> restarts{0}, asked{0};
  testing::CapturedStderr log;
  std::promise<void> ended;
  auto watcher_ended = ended.get_future();
  std::thread watcher([&, &ns = **app] {
    kuvo_test::EnterNetns inside(ns);
    EXPECT_TRUE(inside.ok());
    EXPECT_TRUE(resolver_listed("10.77.0.1", routes_only));
    EXPECT_FALSE(resolver_listed("10.77.0.9", routes_only));
    watch_system_dns("10.77.0.1",
                     {.sleep = [&](seconds wait) { return sleep_unless_stopped(stop, wait, *clock); },
                      .still_present =
                          [&](const std::string& pinned) {
                            ++asked;
                            return resolver_listed(pinned, routes_only);
                          },
                      .need_restart = [&] { ++restarts; }});
    ended.set_value();
  });

  clock->await_waiters(1);
  clock->advance(kDnsWatchPeriod);
  ASSERT_TRUE(testing::eventually([&] { return asked == 1; }));
  clock->await_waits_begun(2);
  EXPECT_EQ(restarts, 0);
  ASSERT_EQ((*app)->run({"ip", "route", "del", "default"}), 0);
  clock->advance(kDnsWatchPeriod - seconds(1));
  EXPECT_EQ(asked, 1);
  clock->advance(seconds(1));
  const bool done = watcher_ended.wait_for(testing::kTestLimit) == std::future_status::ready;
  stop = true;
  watcher.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[vpn] системный DNS сменился (10.77.0.1 больше не числится) — переподнимаю туннель"});
}

}  // namespace
}  // namespace kuvocore
