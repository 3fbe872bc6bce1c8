// The network exchange against real resolvers (dnsmasq, unbound) in namespaces: the
// staggered race, weak answers, the fallbacks, the deadline, TCP for truncated answers,
// the remembered server and the failure-line limit. Exact instants are proven on the
// manual clock in the unit tests; here only order and rough spacing are checked.
#include <gtest/gtest.h>

#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/socket_protector.h"
#include "kuvo-net/dns/network_exchange.h"
#include "kuvo-net/dns/tests/dns_peers.h"
#include "kuvo-net/dns/tests/wire.h"
#include "kuvo-net/dns/texts.h"
#include "tests/lib/run_coro.h"

namespace kuvo_net::dns {
namespace {

using kuvo_common::EngineError;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using testing::DnsPeers;
using testing::Wire;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Gives a test its own set of servers and runs it inside the client namespace. Time is real here,
// so the tests compare durations with wide bounds.
class NetworkExchangeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here and the test body does not run, but TearDown still does, with both
    // optionals empty.
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    peers_.emplace();
    ASSERT_EQ(peers_->error, "");
    // Comes after the peers because it enters the namespace that they own.
    in_.emplace(*peers_->client);
    ASSERT_TRUE(in_->ok());
  }
  void TearDown() override {
    // The protector is process-wide and may hold references to locals of the finished test, so it
    // is removed before another test can open a socket. The namespace is then left before the
    // peers that own it are destroyed.
    kuvo_common::install_socket_protector(std::nullopt);
    in_.reset();
    peers_.reset();
  }

  struct Outcome {
    kuvo_common::EngineResult<Bytes> answer;
    Seconds took;
  };
  // Runs one exchange to its end on the calling thread's behalf and measures it on the steady
  // clock, so a wall clock change does not distort the duration.
  Outcome exchange(NetworkResolvers& resolvers, const Bytes& query) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = kuvo_test::run_coro(exchange_network(resolvers, query));
    return {std::move(answer), std::chrono::steady_clock::now() - start};
  }
  // The order of the servers matters: preferred() is an index into this list, and the fallbacks
  // are not part of it.
  std::shared_ptr<NetworkResolvers> resolvers(std::vector<SocketAddr> servers,
                                              std::vector<SocketAddr> fallback = {}) {
    return std::make_shared<NetworkResolvers>(std::move(servers), std::move(fallback), clock_);
  }
  // A failed exchange gives an empty list, so a comparison with expected addresses fails instead
  // of reading a missing answer.
  static std::vector<IpAddr> addresses(const Outcome& o) {
    if (!o.answer) return {};
    return parse_dns_answer(*o.answer)->addresses;
  }

  std::optional<DnsPeers> peers_;
  std::optional<kuvo_test::EnterNetns> in_;
  std::shared_ptr<kuvo_common::runtime::SystemClock> clock_ =
      std::make_shared<kuvo_common::runtime::SystemClock>();
};

TEST_F(NetworkExchangeNetns, SilentFirstServerThenTheSecondWhichIsThenPreferred) {
  std::mutex protected_mutex;
  int protected_sockets = 0;
  // Counts the sockets and returns true to let them be used. The count is expected to reach at
  // least two, as both the silent server and unbound are asked.
  kuvo_common::install_socket_protector([&](int) {
    std::lock_guard lock(protected_mutex);
    ++protected_sockets;
    return true;
  });
  // The silent server has index 0, where the preference starts, and unbound has index 1. The
  // answer must therefore move the preference, and the second exchange shows the effect.
  auto r = resolvers({DnsPeers::silent, DnsPeers::unbound}, {DnsPeers::fallback1});
  const auto first = exchange(*r, Wire::query(0x1111, "who.test", 1).bytes);
  ASSERT_TRUE(first.answer) << fmt_engine_error(first.answer.error());
  EXPECT_EQ(message_id(*first.answer), 0x1111);
  EXPECT_EQ(addresses(first), std::vector<IpAddr>{IpAddr::v4(10, 9, 0, 2)}) << "unbound answered";
  EXPECT_GE(first.took, 350ms) << "the second server waits for the stagger";
  EXPECT_LT(first.took, 1100ms) << "answered before the fallbacks join";
  EXPECT_EQ(r->preferred(), 1u);
  EXPECT_GE(protected_sockets, 2) << "every socket towards a resolver goes through the protector";

  const auto second = exchange(*r, Wire::query(0x2222, "who.test", 1).bytes);
  ASSERT_TRUE(second.answer);
  EXPECT_EQ(addresses(second), std::vector<IpAddr>{IpAddr::v4(10, 9, 0, 2)});
  // The bound lies below the 350 ms that the first exchange had to take, so an answer this quick
  // cannot have waited behind the silent server.
  EXPECT_LT(second.took, 300ms) << "the remembered server is asked first";
}

TEST_F(NetworkExchangeNetns, WeakFirstAnswerAsksTheOthersAtOnce) {
  struct Case {
    std::string what;
    std::vector<SocketAddr> servers;
    std::string name;
    IpAddr expected;
  };
  const Case cases[] = {
      {"dnsmasq refuses, unbound answers",
       {DnsPeers::refusing, DnsPeers::unbound},
       "who.test",
       IpAddr::v4(10, 9, 0, 2)},
      {"unbound refuses, dnsmasq answers",
       {DnsPeers::unbound, DnsPeers::first},
       "refused.test",
       IpAddr::v4(10, 9, 0, 1)},
  };
  for (const auto& c : cases) {
    auto r = resolvers(c.servers);
    const auto o = exchange(*r, Wire::query(0x3333, c.name, 1).bytes);
    ASSERT_TRUE(o.answer) << c.what;
    EXPECT_EQ(response_code(*o.answer), kRcodeNoError) << c.what;
    EXPECT_EQ(addresses(o), std::vector<IpAddr>{c.expected}) << c.what;
    EXPECT_LT(o.took, 300ms) << c.what << ": not after the stagger";
  }

  {
    // Weak answers leave the preference where a full one put it (not at 0, where it
    // starts): unbound answers first, then it and the refusing server both refuse.
    auto r = resolvers({DnsPeers::refusing, DnsPeers::unbound});
    // Moves the preference to 1 first; left at 0, it could not be told apart from one that a weak
    // answer had reset.
    ASSERT_TRUE(exchange(*r, Wire::query(0x3335, "who.test", 1).bytes).answer);
    ASSERT_EQ(r->preferred(), 1u);
    const auto o = exchange(*r, Wire::query(0x3336, "refused.test", 1).bytes);
    ASSERT_TRUE(o.answer);
    EXPECT_EQ(response_code(*o.answer), kRcodeRefused);
    EXPECT_EQ(r->preferred(), 1u) << "a weak answer moves nothing";
  }

  // Only refusals: the refusal is the answer.
  auto r = resolvers({DnsPeers::refusing});
  const auto o = exchange(*r, Wire::query(0x3334, "who.test", 1).bytes);
  ASSERT_TRUE(o.answer);
  EXPECT_EQ(response_code(*o.answer), kRcodeRefused);
}

TEST_F(NetworkExchangeNetns, FallbacksJoinAfterTheNetworkStaysSilent) {
  kuvo_common::LogCapture log;
  // The second server answers its first query only: it becomes preferred (not 0, where
  // the preference starts), then falls silent like the first.
  testing::ScriptedResolver scripted(*peers_->server, {{false, false, true}});
  auto r = resolvers({DnsPeers::silent, DnsPeers::scripted}, {DnsPeers::fallback1, DnsPeers::fallback2});
  // Uses up the scripted answer and sets the preference to 1, so the next exchange finds both
  // network servers silent.
  ASSERT_TRUE(exchange(*r, Wire::query(0x4443, "who.test", 1).bytes).answer);
  ASSERT_EQ(r->preferred(), 1u);
  const auto o = exchange(*r, Wire::query(0x4444, "who.test", 1).bytes);
  ASSERT_TRUE(o.answer) << fmt_engine_error(o.answer.error());
  EXPECT_EQ(addresses(o), std::vector<IpAddr>{IpAddr::v4(10, 9, 0, 53)});
  // The fallbacks join only after the network servers have had their time; the lower bound would
  // fail if they were asked together with them.
  EXPECT_GE(o.took, 1150ms);
  EXPECT_LT(o.took, 2500ms);
  EXPECT_EQ(r->preferred(), 1u) << "a fallback's answer leaves the preference alone";
  const auto lines = log.messages();
  // The line names the first fallback in the list, so the order in which they were given is
  // checked too.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DNS: резолверы сети молчат, спрашиваю запасной " + DnsPeers::fallback1.to_string()),
            lines.end());
}

TEST_F(NetworkExchangeNetns, NothingAnswersTimesOut) {
  auto r = resolvers({DnsPeers::silent}, {DnsPeers::fallback2});
  const auto o = exchange(*r, Wire::query(0x5555, "who.test", 1).bytes);
  ASSERT_FALSE(o.answer);
  // Compares the whole error, kind and text, not just the fact of a failure. The bounds below
  // place the overall deadline at roughly four seconds.
  EXPECT_EQ(o.answer.error(), EngineError::timeout(text::kNetworkTimeout));
  EXPECT_GE(o.took, 3900ms);
  EXPECT_LT(o.took, 5500ms);
}

TEST_F(NetworkExchangeNetns, IpV6Server) {
  auto r = resolvers({DnsPeers::first_v6});
  const auto o = exchange(*r, Wire::query(0x6161, "who.test", 1).bytes);
  ASSERT_TRUE(o.answer) << fmt_engine_error(o.answer.error());
  // The query travels over IPv6 but asks for an A record, so the answer is the same IPv4 address
  // that dnsmasq gives elsewhere.
  EXPECT_EQ(addresses(o), std::vector<IpAddr>{IpAddr::v4(10, 9, 0, 1)});
  EXPECT_LT(o.took, 300ms) << "taken on its first arrival, not after a resend";
}

TEST_F(NetworkExchangeNetns, TruncatedAnswerIsFetchedAgainOverTcp) {
  auto r = resolvers({DnsPeers::first});
  const Bytes query = Wire::query(0x6666, "big.test", 1).bytes;  // no EDNS: 512 bytes over UDP
  const auto o = exchange(*r, query);
  ASSERT_TRUE(o.answer) << fmt_engine_error(o.answer.error());
  EXPECT_EQ(message_id(*o.answer), 0x6666);
  EXPECT_FALSE(is_truncated(*o.answer));
  // An A record with a compressed name takes 16 bytes, so 40 of them need at least 640 and cannot
  // fit in 512. The full count shows that the answer came whole.
  EXPECT_EQ(addresses(o).size(), 40u);

  // Fetched again over TCP: two query lines from two dnsmasq processes.
  const auto pids = peers_->query_pids("first", "query[A] big.test");
  ASSERT_EQ(pids.size(), 2u) << peers_->log_of("first");
  EXPECT_NE(pids[0], pids[1]) << peers_->log_of("first");
}

TEST_F(NetworkExchangeNetns, OnlyTheServersOwnReplyCountsAndTheQueryIsSentAgain) {
  // The first arrival gets forged answers (right identifier from another port, then the
  // right port with another identifier); only the fourth arrival is answered for real.
  testing::ScriptedResolver scripted(*peers_->server, {{true, true, false}, {}, {}, {false, false, true}});
  auto r = resolvers({DnsPeers::scripted});
  const auto start = std::chrono::steady_clock::now();
  const auto o = exchange(*r, Wire::query(0x0A0A, "slow.test", 1).bytes);
  ASSERT_TRUE(o.answer) << fmt_engine_error(o.answer.error());
  // This is the address of the real answer, so neither forged reply was accepted although both
  // came earlier.
  EXPECT_EQ(addresses(o), std::vector<IpAddr>{IpAddr::v4(10, 9, 9, 9)});

  // Sent again at about 0.4, 1 and 2 s, always the same bytes.
  const auto arrivals = scripted.arrivals();
  ASSERT_EQ(arrivals.size(), 4u);
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> windows[] = {
      {300ms, 800ms}, {900ms, 1500ms}, {1900ms, 2600ms}};
  // arrivals[0] is the first send and has no window; window i belongs to arrival i + 1. Times are
  // counted from before the exchange began, so they include its setup, and the windows are wide
  // enough for that.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i + 1] - start);
    EXPECT_GE(at, windows[i].first) << "send " << i + 1;
    EXPECT_LT(at, windows[i].second) << "send " << i + 1;
  }
}

TEST_F(NetworkExchangeNetns, FailureLinesAreLimitedToFiveASecond) {
  // 192.0.2.1 has no route from the client namespace: each exchange fails at once.
  auto r = resolvers({{IpAddr::v4(192, 0, 2, 1), 53}});
  // Sleeps until 20 ms into the next wall clock second: at 0.7 s into the current one it waits 0.3
  // + 0.02 s. This leaves nearly a full second for the seven failures, which must share one for
  // the count to hold.
  auto wait_for_fresh_second = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
    std::this_thread::sleep_for(1s - into + 20ms);
  };
  kuvo_common::LogCapture log;
  wait_for_fresh_second();
  // Seven failures in one second give five lines; the other two are only counted.
  for (std::uint16_t i = 0; i < 7; ++i) {
    const auto o = exchange(*r, Wire::query(0x7000 + i, "who.test", 1).bytes);
    ASSERT_FALSE(o.answer);
    EXPECT_EQ(o.answer.error().kind(), kuvo_common::EngineErrorKind::Io);
  }
  // The count of dropped lines is not written when the second ends but with the next failure, so
  // one more exchange is needed to bring it out.
  wait_for_fresh_second();
  ASSERT_FALSE(exchange(*r, Wire::query(0x7100, "who.test", 1).bytes).answer);

  const std::string failure = "DNS: резолвер не ответил: ввод-вывод: Network is unreachable (os error 101)";
  // The expected order is five failures, the line about the 2 dropped ones, then the failure that
  // opened the new second.
  std::vector<std::string> expected(5, failure);
  expected.push_back("DNS: за секунду пропущено ещё 2 строк о сбоях резолверов (шторм запросов?)");
  expected.push_back(failure);
  std::vector<std::string> transport_lines;
  // Keeps only the transport's own lines, as other parts of the exchange may log during the
  // capture.
  for (const auto& line : log.lines())
    if (line.target == "kuvo_net::dns::transport") transport_lines.push_back(line.message);
  EXPECT_EQ(transport_lines, expected);
}

}  // namespace
}  // namespace kuvo_net::dns
