// The outside probe against real sockets in namespaces made by the test: an open
// port, a closed one, a silent address, and routes that refuse.
#include <gtest/gtest.h>

#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-tun/system/outside_probe.h"
#include "tests/lib/netns.h"

namespace kuvo_tun {
namespace {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;
using kuvo_test::EnterNetns;
using kuvo_test::Netns;

// The parse result is used unchecked, so only valid address literals may be passed.
kuvo_common::SocketAddr addr(const char* ip, std::uint16_t port) {
  return {*kuvo_common::IpAddr::parse(ip), port};
}

// Joins two namespaces by a virtual cable: the probe runs in the first, and the second holds the
// listener. Each kind of failure gets its own address, so the cause in the log can be told from
// the target alone. Creating namespaces needs root, and without it the tests are skipped.
class OutsideProbeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    auto a = Netns::create("probe");
    auto b = Netns::create("probepeer");
    ASSERT_TRUE(a && b);
    ns_ = std::move(*a);
    peer_ = std::move(*b);
    ASSERT_TRUE(kuvo_test::link_veth(*ns_, "10.81.0.1/24", *peer_, "10.81.0.2/24"));
    // The peer does not forward: what is sent to 10.81.9.9 through it vanishes.
    ASSERT_EQ(ns_->run({"ip", "route", "add", "10.81.9.9/32", "via", "10.81.0.2"}), 0);
    // The kernel refuses both routes at once, without sending a packet, but with different errors:
    // host unreachable here, permission denied for the prohibit route.
    ASSERT_EQ(ns_->run({"ip", "route", "add", "unreachable", "10.81.8.8/32"}), 0);
    ASSERT_EQ(ns_->run({"ip", "route", "add", "prohibit", "10.81.7.7/32"}), 0);
    listener_ = peer_->start({"socat", "TCP-LISTEN:8443,bind=10.81.0.2,reuseaddr,fork", "SYSTEM:true"});
    // socat is started in the background and may not be listening yet. The port is polled up to
    // 100 times, 20 ms apart; if it never opens, setup goes on and the connection expected to
    // succeed fails.
    for (int i = 0; i < 100 && peer_->run({"sh", "-c", "ss -ltn | grep -q :8443"}) != 0; ++i)
      std::this_thread::sleep_for(20ms);
    // A new thread inherits the namespace of the thread that creates it, so the runtime must be
    // made while this guard is alive. Otherwise the worker's sockets would use the host's network.
    EnterNetns in(*ns_);
    runtime_ = std::move(*rt::Runtime::create(1));
  }

  // Runs the probe (sockets made on the namespace's worker) and returns its lines with
  // the seconds since the start at which each arrived.
  std::vector<std::pair<std::string, double>> probe(std::vector<kuvo_common::SocketAddr> targets,
                                                    std::optional<Uplink> uplink = std::nullopt) {
    // Capture starts before the task is spawned, so its first line cannot be missed.
    kuvo_common::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto task = runtime_->spawn(probe_outside(std::move(targets), std::move(uplink)));
    std::vector<std::pair<std::string, double>> lines;
    // The second condition gives one more pass when the task finishes after the last look at the
    // log, so its final lines are still collected.
    while (!task.is_finished() || lines.size() < log.lines().size()) {
      const auto seen = log.lines();
      for (std::size_t i = lines.size(); i < seen.size(); ++i)
        lines.emplace_back(seen[i].message,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Lines are stamped when they are seen, not when they are written, so a stamp can run late
      // by about this pause.
      std::this_thread::sleep_for(5ms);
    }
    return lines;
  }

  // Members are destroyed in reverse order: first the runtime, then the listener, and last the
  // namespaces both of them run in.
  std::unique_ptr<Netns> ns_, peer_;
  kuvo_test::Child listener_;
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(OutsideProbeNetns, EachTargetInTurnWithItsCause) {
  // In order: an address that stays silent, a port nobody listens on, which answers with a reset,
  // and the open listener.
  const auto lines =
      probe({addr("10.81.9.9", 443), addr("10.81.0.2", 9), addr("10.81.0.2", 8443)}, Uplink{"veth0", 0});
  ASSERT_EQ(lines.size(), 3u);
  // The expected text stops after the first digit of the time, so 2000 ms and a slightly late 2013
  // ms both match.
  EXPECT_TRUE(
      lines[0].first.starts_with("проба мимо туннеля: TCP к 10.81.9.9:443 НЕ прошёл: нет ответа за 2"))
      << lines[0].first;
  // The 0.1 second of slack keeps small timing differences from failing the test.
  EXPECT_GE(lines[0].second, 1.9) << "the silent target gets its full two seconds";
  EXPECT_TRUE(lines[1].first.starts_with("проба мимо туннеля: TCP к 10.81.0.2:9 НЕ прошёл: отказ за "))
      << lines[1].first;
  EXPECT_NE(lines[1].first.find("(os error 111)) — порт закрыт или сброс подставлен по дороге"),
            std::string::npos)
      << lines[1].first;
  EXPECT_GE(lines[1].second, lines[0].second) << "targets are probed one after the other";
  EXPECT_TRUE(lines[2].first.starts_with("проба мимо туннеля: TCP к 10.81.0.2:8443 за ")) << lines[2].first;
  EXPECT_TRUE(lines[2].first.ends_with(" мс")) << lines[2].first;
}

TEST_F(OutsideProbeNetns, RoutesThatRefuseNameTheCause) {
  // No uplink is given, so the ordinary route lookup decides, and the two refusing routes are what
  // the connects meet.
  const auto lines = probe({addr("10.81.8.8", 443), addr("10.81.7.7", 443)});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].first.find("НЕ прошёл: сеть недостижима за "), std::string::npos) << lines[0].first;
  EXPECT_NE(lines[1].first.find("НЕ прошёл: запрещено системой за "), std::string::npos) << lines[1].first;
}

TEST(ProbeFailureReason, OtherErrorsKeepTheSystemText) {
  // rfind with position 0 matches only at the start, so this is a prefix check. The system's text
  // in the brackets is left out of the comparison because it depends on the C library.
  EXPECT_EQ(probe_failure_reason(EADDRNOTAVAIL, 3).rfind("ошибка за 3 мс (", 0), 0u);
  EXPECT_EQ(probe_failure_reason(ECONNABORTED, 5).rfind("сброс за 5 мс (", 0), 0u);
}

}  // namespace
}  // namespace kuvo_tun
