// The remote DNS exchange through a naive outbound: the node (nghttpx in the clear in
// front of the node fixture) sits in the resolvers' namespace, so queries ride one
// UDP-over-TCP stream and a truncated answer comes again over a CONNECT to port 53.
// When the node closes the datagram stream, the next query opens a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-core/dns_detour.h"
#include "kuvo-net/dns/remote.h"
#include "kuvo-net/dns/tests/dns_peers.h"
#include "kuvo-net/dns/tests/wire.h"
#include "kuvo-transport/h2/tests/tcp_byte_stream.h"
#include "kuvo-transport/naive/naive_client.h"

namespace kuvo_core {
namespace {

using kuvo_common::IpAddr;
using kuvo_net::dns::Bytes;
using kuvo_net::dns::RemoteResolver;
using kuvo_net::dns::testing::DnsPeers;
using kuvo_net::dns::testing::Wire;
using kuvo_transport::TlsSession;
using kuvo_transport::naive::ConnActivity;
using kuvo_transport::naive::NaiveClient;
using namespace std::chrono_literals;

constexpr char kNode[] = "10.53.0.2";  // the resolvers' side of the link

// Runs a node and its HTTP/2 front in the server namespace and the resolver in the client
// namespace. Each test calls remote() once before asking, then judges the traffic by the node's
// log.
class DnsNaiveDetourNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    peers_.emplace();
    ASSERT_EQ(peers_->error, "");
    log_ = peers_->dir / "node.jsonl";
    // The scenario file exists before the node starts; a test may overwrite it later.
    scenario(R"({"status": 200})");
    // The node listens on loopback only, so the client side reaches it through nghttpx, which
    // takes port 8443 on the link address and forwards to 8081.
    node_ = peers_->server->start({"/usr/bin/python3", "tests/fixtures/naive_node.py", "--listen",
                                   "127.0.0.1:8081", "--scenario", (peers_->dir / "scenario.json").string(),
                                   "--log", log_.string()});
    proxy_ = peers_->server->start(
        {"nghttpx", "-s", "--conf=/dev/null", std::string("-f") + kNode + ",8443;no-tls", "-b127.0.0.1,8081",
         "--workers=1", "--no-via", "--errorlog-file=" + (peers_->dir / "nghttpx.log").string()});
    // Both listeners must be up before a query is made, or the first connection could be refused.
    ASSERT_TRUE(listening(8081) && listening(8443));
    runner_.emplace(*peers_->client);
  }
  // The order matters: the resolver's client uses the runner's executor, the runner is built on
  // the client namespace, and the child processes run in the server one, so peers_ goes last. This
  // also runs after a skipped SetUp, when the members are still empty.
  void TearDown() override {
    remote_.reset();
    runner_.reset();
    node_ = {};
    proxy_ = {};
    peers_.reset();
  }

  // Succeeds once ss prints a line for the port, which makes grep exit with 0. With 100 tries and
  // 50 ms between them it gives up after about 5 seconds plus the time of the probes.
  bool listening(int port) {
    const std::string probe = "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q .";
    for (int i = 0; i < 100; ++i) {
      if (peers_->server->run({"sh", "-c", probe}) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The temporary stream closes at the end of the statement, so the whole text is in the file when
  // this returns.
  void scenario(std::string_view json) { std::ofstream(peers_->dir / "scenario.json") << json; }

  // Makes a fresh client and resolver and replaces the former ones, so stream counts in a test
  // start from a client with no connection.
  RemoteResolver& remote() {
    kuvo_transport::NaiveSettings settings;
    settings.node = {IpAddr::v4(10, 53, 0, 2), 8443};
    settings.authorization = "Basic dTpw";
    settings.uot = {true, 2};
    // Stands where the TLS handshake would: it wraps the plain socket and reports "h2", so the
    // client speaks HTTP/2 to a front that was started without TLS.
    auto cleartext =
        [](asio::ip::tcp::socket socket, std::string,
           std::shared_ptr<ConnActivity>) -> asio::awaitable<kuvo_common::EngineResult<TlsSession>> {
      co_return TlsSession{std::make_unique<kuvo_transport::testing::TcpByteStream>(std::move(socket)), "h2",
                           false, false};
    };
    auto client = std::make_shared<NaiveClient>(settings, runner_->executor(), clock_.get(), cleartext);
    remote_ = std::make_unique<RemoteResolver>(make_dns_detour(kuvo_transport::NaiveOutbound{client}, clock_),
                                               DnsPeers::first, clock_);
    return *remote_;
  }
  // Needs remote_ to be set already. Each query carries the id 0xBEEF and type 1, an A record.
  kuvo_common::EngineResult<Bytes> ask(std::string_view name) {
    return runner_->run(kuvo_net::dns::exchange_remote(*remote_, Wire::query(0xBEEF, name, 1).bytes));
  }
  // CONNECT targets and the relay's lines, in order.
  std::vector<std::string> node_log() {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) {
      const auto entry = nlohmann::json::parse(line);
      out.push_back(entry.contains("uot") ? entry["uot"].get<std::string>()
                                          : "CONNECT " + entry["target"].get<std::string>());
    }
    return out;
  }
  std::size_t count(std::string_view line) {
    const auto lines = node_log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::optional<DnsPeers> peers_;
  std::filesystem::path log_;
  kuvo_test::Child node_, proxy_;
  std::optional<kuvo_net::dns::testing::NetnsRunner> runner_;
  std::shared_ptr<kuvo_common::runtime::SystemClock> clock_ =
      std::make_shared<kuvo_common::runtime::SystemClock>();
  std::unique_ptr<RemoteResolver> remote_;
};

TEST_F(DnsNaiveDetourNetns, QueriesShareOneStreamAndTruncatedAnswersComeOverAConnect) {
  // One resolver serves the whole test; a second call would bring a new client and spoil the count
  // of streams.
  remote();
  for (int i = 0; i < 2; ++i) {
    const auto small = ask("who.test");
    ASSERT_TRUE(small) << fmt_engine_error(small.error());
    EXPECT_EQ(kuvo_net::dns::message_id(*small), 0xBEEF);
    EXPECT_EQ(kuvo_net::dns::parse_dns_answer(*small)->addresses,
              std::vector<IpAddr>{IpAddr::v4(10, 9, 0, 1)});
  }
  const auto big = ask("big.test");
  ASSERT_TRUE(big) << fmt_engine_error(big.error());
  // A clear truncation flag and all 40 addresses show that the caller gets the repeated answer,
  // not the cut one.
  EXPECT_FALSE(kuvo_net::dns::is_truncated(*big));
  EXPECT_EQ(kuvo_net::dns::parse_dns_answer(*big)->addresses.size(), 40u);

  const auto lines = node_log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "CONNECT sp.v2.udp-over-tcp.arpa:443");
  EXPECT_EQ(lines[2], "UoT header flag 1 destination 10.53.1.1:53");
  // Two small queries and the first try of the big one make three queries over a single stream;
  // only the repeat adds a CONNECT to the resolver itself.
  EXPECT_EQ(count("CONNECT sp.v2.udp-over-tcp.arpa:443"), 1u);
  EXPECT_EQ(count("CONNECT 10.53.1.1:53"), 1u);
}

TEST_F(DnsNaiveDetourNetns, AfterTheNodeClosesTheStreamTheNextQueryOpensANewOne) {
  scenario(R"({"status": 200, "uot_close_after": 1})");
  remote();
  // Query i must find exactly i stream openings in the log: 1, then 2, then 3. A reused or
  // needlessly repeated stream would break the equality.
  for (int i = 1; i <= 3; ++i) {
    const auto answer = ask("who.test");
    ASSERT_TRUE(answer) << "query " << i << ": " << fmt_engine_error(answer.error());
    EXPECT_EQ(count("CONNECT sp.v2.udp-over-tcp.arpa:443"), static_cast<std::size_t>(i));
    // The stream's end reaches the session's reader before the next query.
    std::this_thread::sleep_for(300ms);
  }
}

}  // namespace
}  // namespace kuvo_core
