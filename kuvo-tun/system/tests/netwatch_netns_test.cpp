// The uplink watcher against the kernel's own routing table, inside a namespace made
// by the test: netlink notifications, and the polling fallback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-tun/system/netwatch.h"
#include "tests/lib/netns.h"

namespace kuvo_tun {
namespace {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;
using kuvo_test::EnterNetns;
using kuvo_test::Netns;

// Workers read the table of their own namespace, not the process's first thread's.
constexpr const char* kThreadRouteFile = "/proc/thread-self/net/route";

class NetwatchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    auto a = Netns::create("nw");
    auto b = Netns::create("nwpeer");
    ASSERT_TRUE(a && b);
    ns_ = std::move(*a);
    peer_ = std::move(*b);
    ASSERT_TRUE(kuvo_test::link_veth(*ns_, "10.78.0.1/24", *peer_, "10.78.0.2/24"));
    ASSERT_EQ(ns_->run({"ip", "addr", "add", "10.78.0.3/24", "dev", "veth0"}), 0);
    ASSERT_EQ(ns_->run({"ip", "route", "add", "default", "via", "10.78.0.2"}), 0);
    // Worker threads are made inside the namespace and stay there.
    EnterNetns in(*ns_);
    ASSERT_TRUE(in.ok());
    runtime_ = std::move(*rt::Runtime::create(1));
  }
  void TearDown() override { runtime_.reset(); }

  // Waits (generously) for a notification.
  static bool changed_within(rt::Receiver<UplinkChange>& rx, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (rx.try_recv()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return ns_->run(args);
  }

  std::unique_ptr<Netns> ns_, peer_;
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(NetwatchNetns, NetlinkSignalsDefaultRouteChangesOnly) {
  auto [tx, rx] = rt::channel<UplinkChange>(kUplinkChangeCapacity);
  auto watcher = [&] {
    EnterNetns in(*ns_);  // the netlink socket belongs to the namespace it is made in
    return start_uplink_watcher(runtime_->executor(), std::move(tx),
                                {.route_file = kThreadRouteFile, .clock = nullptr, .force_polling = false});
  }();
  std::this_thread::sleep_for(200ms);

  // A burst of route messages that leaves the default route alone.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(ip({"route", "add", fmt::format("10.79.{}.0/24", i), "via", "10.78.0.2"}), 0);
  EXPECT_FALSE(changed_within(rx, 500ms));

  ASSERT_EQ(ip({"route", "replace", "default", "via", "10.78.0.3"}), 0);
  EXPECT_TRUE(changed_within(rx, 2s)) << "a new gateway";
  ASSERT_EQ(ip({"route", "del", "default"}), 0);
  EXPECT_TRUE(changed_within(rx, 2s)) << "the default route went away";
  ASSERT_EQ(ip({"route", "add", "default", "via", "10.78.0.2"}), 0);
  EXPECT_TRUE(changed_within(rx, 2s)) << "the default route came back";
  EXPECT_FALSE(changed_within(rx, 300ms)) << "one change, one notification";
}

TEST_F(NetwatchNetns, PollingNoticesAChangeWithinItsInterval) {
  auto [tx, rx] = rt::channel<UplinkChange>(kUplinkChangeCapacity);
  auto watcher =
      start_uplink_watcher(runtime_->executor(), std::move(tx),
                           {.route_file = kThreadRouteFile, .clock = nullptr, .force_polling = true});
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(ip({"route", "replace", "default", "via", "10.78.0.3"}), 0);
  EXPECT_TRUE(changed_within(rx, kUplinkPollInterval + 3s));
}

}  // namespace
}  // namespace kuvo_tun
