// The cdn edge connection on the real TLS client against a Python edge with a
// certificate from the test root: the name sent, "h2" as the only protocol, a refused
// chain and an edge without HTTP/2.
#include "kuvo-transport/cdn/edge_tls.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-tls/root_store.h"
#include "tests/lib/fixture_process.h"

namespace kuvo_transport::cdn {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineResult;
using json = nlohmann::json;

// Runs the Python edge as a child process and reads what it prints line by line. The order
// matters: the constructor takes the first line as the port, and each report() call consumes one
// further line and parses it as JSON.
class EdgeProcess {
 public:
  explicit EdgeProcess(const std::string& protocol)
      : process_("/usr/bin/python3 kuvo-transport/cdn/tests/edge_tls_server.py " + protocol) {
    // stoi throws when the line does not start with a number, so an edge that printed something
    // else stops the test before any dial.
    port_ = static_cast<std::uint16_t>(std::stoi(line()));
  }
  std::uint16_t port() const { return port_; }
  json report() { return json::parse(line()); }

 private:
  std::string line() { return process_.line(); }
  kuvo_test::FixtureProcess process_;
  std::uint16_t port_ = 0;
};

TEST(CdnEdgeTlsTest, TheEdgeIsVerifiedByNameAndMustSpeakH2) {
  std::ifstream der_file("tests/fixtures/test-root/ca.der", std::ios::binary);
  const std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(der_file)), {});
  const std::span<const std::uint8_t> test_root[] = {der};
  struct Case {
    const char* name;
    std::string protocol;
    bool trust_test_root;
    std::string error_prefix;  // empty: connected
  };
  const Case cases[] = {
      {"h2 edge", "h2", true, ""},
      {"no HTTP/2", "http/1.1", true, "протокол: cdn: CDN не согласился на HTTP/2"},
      {"chain not trusted", "h2", false, "TLS: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = c.trust_test_root ? kuvo_tls::load_root_store(test_root) : kuvo_tls::load_root_store();
    ASSERT_TRUE(roots.has_value());
    auto config = build_edge_tls_client(roots->store.get());
    ASSERT_TRUE(config.has_value());
    auto runtime = rt::Runtime::create(2).value();
    rt::SystemClock clock;
    EdgeProcess edge(c.protocol);
    kuvo_transport::cdn::EdgeDialer dialer;
    const std::uint16_t port = edge.port();
    // Replaces the TCP dial: it checks that port 443 was asked for, then connects to the edge's
    // loopback port instead. With use_awaitable a failed connect is thrown out of the coroutine,
    // not returned as an EngineResult.
    dialer.tcp = [port](kuvo_common::SocketAddr to) -> asio::awaitable<EngineResult<asio::ip::tcp::socket>> {
      EXPECT_EQ(to.port, 443);
      asio::ip::tcp::socket socket(rt::worker_executor(co_await asio::this_coro::executor));
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      co_return std::move(socket);
    };
    dialer.tls = edge_tls_connect(*config);
    dialer.executor = runtime->executor();
    dialer.clock = &clock;
    kuvo_transport::CdnChannelSettings settings;
    // The address is from a range reserved for documentation and the dial above ignores it, so the
    // name the edge reports can only match through settings.host.
    settings.edge = {kuvo_common::IpAddr::v4(192, 0, 2, 7), 443};
    settings.host = "edge.test";
    auto sender = runtime->block_on(kuvo_transport::cdn::connect_cdn_edge(settings, dialer));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(sender.has_value()) << kuvo_common::fmt_engine_error(sender.error());
    } else {
      ASSERT_FALSE(sender.has_value());
      EXPECT_TRUE(kuvo_common::fmt_engine_error(sender.error()).starts_with(c.error_prefix))
          << kuvo_common::fmt_engine_error(sender.error());
    }
    // Without its sender the connection says goodbye and ends; then the runtime goes.
    { auto gone = std::move(sender); }
    // The runtime has to be still running while the connection closes; resetting it straight away
    // could cut the goodbye short.
    runtime->block_on(clock.sleep_for(std::chrono::milliseconds(300)));
    runtime.reset();
    const json report = edge.report();
    // Holds for the refused chain too, because a TLS client sends the name in its first message,
    // before it sees a certificate.
    EXPECT_EQ(report["sni"], "edge.test");
    if (c.trust_test_root) {
      // An edge that speaks only http/1.1 has no protocol in common with the client's "h2", so it
      // reports null.
      EXPECT_EQ(report["alpn"], c.protocol == "h2" ? json("h2") : json(nullptr));
    }
  }
}

}  // namespace
}  // namespace kuvo_transport::cdn
