// CONNECT streams of a naive client over its real TLS set-up, through nghttpx (HTTP/2
// proxy mode, test certificate) and the node fixture, in a namespace of its own: the
// request's headers, data both ways, and what each kind of reply makes of the stream.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/restriction.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-transport/naive/naive_stream.h"
#include "kuvo-transport/naive/naive_tls.h"
#include "kuvo-transport/naive/tests/loopback_peers.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::IoErrorKind;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::echo_server;
using testing::make_test_certs;
using testing::wait_listening;

constexpr std::uint16_t kStreamEchoPort = 9007;

// What a read of a fresh stream met. A write may fail once the node has refused and
// closed the stream; the read still tells why.
struct ReadOutcome {
  std::optional<kuvo_common::IoError> error;
  std::optional<kuvo_common::IoError> write_error;
  Bytes data;
};

struct NaiveStreamTest : ::testing::Test {
  kuvo_test::TempDir temp{"naive-stream"};
  std::string dir = temp.path().string();
  std::unique_ptr<kuvo_test::Netns> ns;
  kuvo_test::Child node, proxy;
  std::optional<kuvo_test::EnterNetns> in;
  std::unique_ptr<rt::Runtime> runtime;
  rt::SystemClock clock;
  std::shared_ptr<NaiveClient> client;
  kuvo_common::LogCapture log;

  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root for namespaces";
    ns = kuvo_test::Netns::create("naivestream").value();
    ASSERT_TRUE(make_test_certs(dir));
    scenario(R"({"status": 200})");
    node = ns->start({"/usr/bin/python3", "tests/fixtures/naive_node.py", "--listen", "127.0.0.1:8081",
                      "--scenario", dir + "/scenario.json", "--log", dir + "/heads.jsonl"});
    proxy = ns->start({"nghttpx", "-s", "--conf=/dev/null", "-f127.0.0.1,8443", "-b127.0.0.1,8081",
                       "--workers=1", "--no-via", "--errorlog-file=" + dir + "/nghttpx.log",
                       dir + "/good.key", dir + "/good.pem"});
    in.emplace(*ns);
    ASSERT_TRUE(in->ok());
    ASSERT_TRUE(wait_listening(8081));
    ASSERT_TRUE(wait_listening(8443));
    runtime = rt::Runtime::create(2).value();  // its workers open their sockets in the namespace
    const auto ex = rt::worker_executor(runtime->executor());
    asio::co_spawn(
        ex, echo_server(asio::ip::tcp::acceptor(ex, {asio::ip::make_address("127.0.0.1"), kStreamEchoPort})),
        asio::detached);
    NaiveSettings settings;
    settings.node = {kuvo_common::IpAddr::v4(127, 0, 0, 1), 8443};
    settings.server_name = "localhost";
    settings.insecure = true;
    settings.authorization = "Basic dTpw";
    client = std::make_shared<NaiveClient>(settings, runtime->executor(), &clock,
                                           naive_tls_connect(naive_tls_config(settings).value(), &clock));
  }
  void TearDown() override {
    client.reset();
    runtime.reset();
    in.reset();
  }

  void scenario(std::string_view json) { std::ofstream(dir + "/scenario.json") << json; }

  std::vector<nlohmann::json> heads() {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir + "/heads.jsonl");
    for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Opens a stream to the echo server, writes `sent` before the reply is in, reads it back.
  ReadOutcome exchange(std::string sent) {
    auto out = runtime->block_on([](std::shared_ptr<NaiveClient> c,
                                    std::string bytes) -> asio::awaitable<ReadOutcome> {
      auto stream = co_await open_naive_stream(
          c, kuvo_common::TargetHost(kuvo_common::IpAddr::v4(127, 0, 0, 1)), kStreamEchoPort);
      if (!stream)
        co_return ReadOutcome{kuvo_common::IoError::with_text(IoErrorKind::Other,
                                                              kuvo_common::fmt_engine_error(stream.error())),
                              {},
                              {}};
      const Bytes payload(bytes.begin(), bytes.end());
      ReadOutcome outcome;
      for (std::size_t at = 0; at < payload.size();) {
        auto n = co_await (*stream)->write_some(std::span(payload).subspan(at));
        if (!n) {
          outcome.write_error = n.error();
          break;
        }
        at += *n;
      }
      Bytes buf(4096);
      while (outcome.data.size() < payload.size()) {
        auto n = co_await (*stream)->read_some(buf);
        if (!n) {
          outcome.error = n.error();
          break;
        }
        if (*n == 0) break;
        outcome.data.insert(outcome.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return outcome;
    }(client, std::move(sent)));
    return out;
  }
};

TEST_F(NaiveStreamTest, RequestHeadersAndPaddingTypeLearntFromTheFirstReply) {
  const std::string hello = "written before the reply";
  for (int i = 0; i < 2; ++i) {
    ReadOutcome o = exchange(hello);
    ASSERT_FALSE(o.error) << o.error->text();
    ASSERT_FALSE(o.write_error) << o.write_error->text();
    EXPECT_EQ(std::string(o.data.begin(), o.data.end()), hello);
  }
  const auto seen = heads();
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i]["method"], "CONNECT");
    EXPECT_EQ(seen[i]["target"], "127.0.0.1:9007");
    std::vector<std::string> names;
    for (const auto& h : seen[i]["headers"]) {
      const std::string name = h[0];
      if (name == "padding" || name == "proxy-authorization" || name == "padding-accept" ||
          name == "padding-type")
        names.push_back(name);
      if (name == "proxy-authorization") {
        EXPECT_EQ(h[1], "Basic dTpw");
      }
    }
    std::vector<std::string> expected{"padding", "proxy-authorization", "padding-accept"};
    if (i == 1) expected.push_back("padding-type");
    EXPECT_EQ(names, expected) << "stream " << i;
  }
}

TEST_F(NaiveStreamTest, RepliesSetTheRestrictionAndFailTheRead) {
  struct Case {
    std::string scenario;
    kuvo_common::Restriction restriction;  // 255: left as it was
    IoErrorKind kind;
    std::string text;
    bool blocked = false;
  };
  const Case cases[] = {
      {R"({"status": 407})", 9, IoErrorKind::PermissionDenied,
       "naive: нода ответила 407 Proxy Authentication Required"},
      {R"({"status": 200, "headers": [["kuvo-restriction", "expired"]]})", 1, IoErrorKind::Other, ""},
      {R"({"status": 200})", 0, IoErrorKind::Other, ""},
      {R"({"status": 400})", 9, IoErrorKind::PermissionDenied, "naive: нода ответила 400 Bad Request"},
      {R"({"status": 403, "headers": [["kuvo-restriction", "expired"]]})", 1, IoErrorKind::PermissionDenied,
       "naive: учётка ограничена (expired)"},
      {R"({"status": 403, "headers": [["kuvo-blocked", "1"]]})", 255, IoErrorKind::PermissionDenied,
       std::string(kuvo_common::kBlockedByNodeText), true},
      {R"({"status": 403})", 255, IoErrorKind::ConnectionRefused, "naive: нода ответила 403 Forbidden"},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    const kuvo_common::Restriction before = kuvo_common::current_restriction();
    ReadOutcome o = exchange("x");
    EXPECT_EQ(kuvo_common::current_restriction(), c.restriction == 255 ? before : c.restriction)
        << c.scenario;
    if (c.text.empty()) {
      EXPECT_FALSE(o.error) << c.scenario << ": " << o.error->text();
      EXPECT_FALSE(o.write_error) << c.scenario << ": " << o.write_error->text();
      continue;
    }
    ASSERT_TRUE(o.error) << c.scenario;
    EXPECT_EQ(o.error->kind(), c.kind) << c.scenario;
    EXPECT_EQ(o.error->text(), c.text) << c.scenario;
    EXPECT_EQ(o.error->is_blocked_by_node(), c.blocked) << c.scenario;
  }
}

// The node answers only after tunnel bytes have come: writes leave before the reply.
TEST_F(NaiveStreamTest, BytesWrittenBeforeTheReplyReachTheNodeFirst) {
  scenario(R"({"status": 200, "await_data": true})");
  ReadOutcome o = exchange("sent before any reply");
  ASSERT_FALSE(o.error) << o.error->text();
  EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "sent before any reply");

  scenario(R"({"status": 403, "headers": [["kuvo-blocked", "1"]], "await_data": true})");
  o = exchange("x");
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->is_blocked_by_node()) << o.error->text();
}

TEST_F(NaiveStreamTest, NoReplyTimesOutAndClosesTheConnection) {
  scenario(R"({"silent": true})");
  const auto start = std::chrono::steady_clock::now();
  ReadOutcome o = exchange("x");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(o.error->text(), "naive: нода не ответила на CONNECT");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
  int closed = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    NaiveSlot& slot = client->pool().slot(i);
    closed += slot.connection && slot.connection->conn.state->closed;
  }
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace kuvo_transport::naive
