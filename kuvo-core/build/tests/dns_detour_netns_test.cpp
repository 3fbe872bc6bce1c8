// The remote DNS exchange through the direct outbound, against dnsmasq and a scripted
// resolver in namespaces: the caller's identifier comes back, repeats go out at about
// 0.7 and 1.9 s while forged datagrams are ignored, a broken path costs the two session
// attempts, and a truncated answer is fetched again over TCP.
#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-core/build/dns_detour.h"
#include "kuvo-net/dns/remote.h"
#include "kuvo-net/dns/tests/dns_peers.h"
#include "kuvo-net/dns/tests/wire.h"
#include "kuvo-net/dns/texts.h"
#include "tests/lib/run_coro.h"

namespace kuvo_core {
namespace {

using namespace kuvo_transport;

using kuvo_common::EngineError;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_net::dns::Bytes;
using kuvo_net::dns::RemoteResolver;
using kuvo_net::dns::testing::DnsPeers;
using kuvo_net::dns::testing::ScriptedResolver;
using kuvo_net::dns::testing::Wire;
using namespace std::chrono_literals;

// Gives each test its own peers and a runner bound to their client side. The runner is created
// last and released first, because it is built from an object the peers own.
class DnsDetourNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here, or a failed assertion below, keeps the test body from running. TearDown still
    // runs, and resetting an empty optional does nothing.
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    peers_.emplace();
    ASSERT_EQ(peers_->error, "");
    runner_.emplace(*peers_->client);
  }
  void TearDown() override {
    runner_.reset();
    peers_.reset();
  }

  // Each resolver gets its own detour, while the detour and the resolver share the fixture's
  // clock.
  std::unique_ptr<RemoteResolver> remote_to(SocketAddr server) {
    return std::make_unique<RemoteResolver>(make_dns_detour(DirectOutbound{}, clock_), server, clock_);
  }
  kuvo_common::EngineResult<Bytes> ask(RemoteResolver& remote, const Bytes& query) {
    return runner_->run(kuvo_net::dns::exchange_remote(remote, query));
  }
  // Dereferences the parse result unchecked, so callers first assert that the exchange succeeded.
  static std::vector<IpAddr> addresses(const Bytes& answer) {
    return kuvo_net::dns::parse_dns_answer(answer)->addresses;
  }

  std::optional<DnsPeers> peers_;
  std::optional<kuvo_test::CoroThread> runner_;
  std::shared_ptr<kuvo_common::runtime::SystemClock> clock_ =
      std::make_shared<kuvo_common::runtime::SystemClock>();
};

TEST_F(DnsDetourNetns, CallersIdentifierBackAndTruncatedAnswersOverTcp) {
  auto remote = remote_to(DnsPeers::first);
  const auto small = ask(*remote, Wire::query(0xBEEF, "who.test", 1).bytes);
  ASSERT_TRUE(small) << fmt_engine_error(small.error());
  EXPECT_EQ(kuvo_net::dns::message_id(*small), 0xBEEF);
  EXPECT_EQ(addresses(*small), std::vector<IpAddr>{IpAddr::v4(10, 9, 0, 1)});

  // Only the path to the resolver is IPv6; the question is still type 1, an A record, so the same
  // IPv4 address is expected.
  auto remote_v6 = remote_to(DnsPeers::first_v6);
  const auto over_v6 = ask(*remote_v6, Wire::query(0xBEEF, "who.test", 1).bytes);
  ASSERT_TRUE(over_v6) << fmt_engine_error(over_v6.error());
  EXPECT_EQ(addresses(*over_v6), std::vector<IpAddr>{IpAddr::v4(10, 9, 0, 1)});

  const auto big = ask(*remote, Wire::query(0xBEEF, "big.test", 1).bytes);
  ASSERT_TRUE(big) << fmt_engine_error(big.error());
  EXPECT_EQ(kuvo_net::dns::message_id(*big), 0xBEEF);
  EXPECT_FALSE(kuvo_net::dns::is_truncated(*big));
  // Forty A records take at least 40 * 16 = 640 bytes even with compressed names, above the 512
  // bytes of plain DNS over UDP, which forces the truncated answer.
  EXPECT_EQ(addresses(*big).size(), 40u);
  // Fetched again over TCP: two query lines from two dnsmasq processes.
  const auto pids = peers_->query_pids("first", "query[A] big.test");
  // dnsmasq serves a TCP connection in a forked child, so differing process ids show that the
  // second query came over TCP and was not a UDP repeat.
  ASSERT_EQ(pids.size(), 2u) << peers_->log_of("first");
  EXPECT_NE(pids[0], pids[1]) << peers_->log_of("first");
}

TEST_F(DnsDetourNetns, RepeatsWhileForgedDatagramsAreIgnored) {
  // The first arrival gets forged answers (right identifier from another port, then the
  // right port with another identifier); only the third arrival is answered for real.
  ScriptedResolver resolver(*peers_->server, {{true, true, false}, {}, {false, false, true}});
  auto remote = remote_to(DnsPeers::scripted);
  // Taken before the query is sent, so both delays below count from the start of the exchange.
  const auto start = std::chrono::steady_clock::now();
  const auto answer = ask(*remote, Wire::query(0x0102, "slow.test", 1).bytes);
  ASSERT_TRUE(answer) << fmt_engine_error(answer.error());
  EXPECT_EQ(kuvo_net::dns::message_id(*answer), 0x0102);
  EXPECT_EQ(addresses(*answer), std::vector<IpAddr>{IpAddr::v4(10, 9, 9, 9)});

  const auto arrivals = resolver.arrivals();
  // Three arrivals prove that neither forged answer ended the wait. The assertion also guards the
  // indexing below.
  ASSERT_EQ(arrivals.size(), 3u);
  using Ms = std::chrono::milliseconds;
  const auto second = std::chrono::duration_cast<Ms>(arrivals[1] - start);
  const auto third = std::chrono::duration_cast<Ms>(arrivals[2] - start);
  // The windows surround the nominal 0.7 s and 1.9 s, with more room above than below for a slow
  // machine.
  EXPECT_GE(second, 600ms);
  EXPECT_LT(second, 1100ms);
  EXPECT_GE(third, 1750ms);
  EXPECT_LT(third, 2600ms);
}

TEST_F(DnsDetourNetns, BrokenPathCostsBothSessionAttempts) {
  auto remote = remote_to(DnsPeers::first);
  // A successful exchange first shows that the path works, so the later failure comes from the
  // removed routes.
  ASSERT_TRUE(ask(*remote, Wire::query(1, "who.test", 1).bytes));

  kuvo_common::LogCapture log;
  // The routes go away while the resolver is kept, so the next query meets a path that broke after
  // use.
  ASSERT_EQ(peers_->set_routes(false), 0);
  const auto broken = ask(*remote, Wire::query(2, "who.test", 1).bytes);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), EngineError::resolve(kuvo_net::dns::text::kSessionNotOpened));
  std::vector<std::string> session_lines;
  // Filters by prefix so that other log lines cannot upset the comparison.
  for (const auto& m : log.messages())
    if (m.starts_with("DNS: сессия оборвалась")) session_lines.push_back(m);
  // 101 is ENETUNREACH on Linux. The attempts are numbered from 0, so two attempts log (0) and
  // (1).
  const std::string unreachable = "ввод-вывод: Network is unreachable (os error 101)";
  EXPECT_EQ(session_lines, (std::vector<std::string>{"DNS: сессия оборвалась (0): " + unreachable,
                                                     "DNS: сессия оборвалась (1): " + unreachable}));

  ASSERT_EQ(peers_->set_routes(true), 0);
  // The same resolver object must recover once the routes return; the failed attempts leave
  // nothing behind that blocks a new session.
  const auto again = ask(*remote, Wire::query(3, "who.test", 1).bytes);
  ASSERT_TRUE(again) << fmt_engine_error(again.error());
  EXPECT_EQ(kuvo_net::dns::message_id(*again), 3);
}

}  // namespace
}  // namespace kuvo_core
