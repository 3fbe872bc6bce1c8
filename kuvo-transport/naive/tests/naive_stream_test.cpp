// A naive CONNECT stream over a connection to the scripted python3-h2 server on loopback
// (plain TCP in place of TLS): what the wire shows while the node holds its reply.
#include "kuvo-transport/naive/naive_stream.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

#include "kuvo-common/restriction.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-transport/h2/tests/script_server.h"
#include "kuvo-transport/h2/tests/tcp_byte_stream.h"
#include "kuvo-transport/naive/setup.h"
#include "kuvo-transport/naive/tests/scripted_node.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using namespace std::chrono_literals;

// The set-up's HTTP/2 handshake and driver on a plain TCP connection to the server.
asio::awaitable<EngineResult<NaiveConnection>> script_connection(NaiveClient* client, std::uint16_t port) {
  asio::ip::tcp::socket socket(rt::worker_executor(client->executor()));
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  TlsSession session{std::make_unique<kuvo_transport::testing::TcpByteStream>(std::move(socket)), "h2", false,
                     false};
  co_return co_await naive_h2_handshake(client, std::move(session), new_attempt(*client));
}

// A client of the scripted server, with its own runtime and clock.
struct ScriptedClient {
  explicit ScriptedClient(const kuvo_transport::testing::ScriptServer& server) {
    NaiveSettings settings;
    settings.node = {kuvo_common::IpAddr::v4(127, 0, 0, 1), server.port()};
    const std::uint16_t port = server.port();
    client = std::make_shared<NaiveClient>(settings, runtime->executor(), &clock, TlsConnect{}, TcpConnect{},
                                           [port](NaiveClient* c) { return script_connection(c, port); });
  }
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
  rt::SystemClock clock;
  std::shared_ptr<NaiveClient> client;
};

TEST(NaiveStreamReply, AReplyHeldPastTheProbePutsOnePingOnTheWire) {
  kuvo_transport::testing::ScriptServer server("hold:3000");
  ScriptedClient scripted(server);
  auto& runtime = scripted.runtime;
  auto& client = scripted.client;

  // No round trip is known yet, so the probe is due 2 s after the request; the reply
  // comes at 3 s.
  using Read = std::expected<std::size_t, IoError>;
  auto read = runtime->block_on([](std::shared_ptr<NaiveClient> c) -> asio::awaitable<std::optional<Read>> {
    auto stream =
        co_await open_naive_stream(c, kuvo_common::TargetHost(kuvo_common::IpAddr::v4(192, 0, 2, 1)), 443);
    if (!stream)
      co_return std::unexpected(
          IoError::with_text(kuvo_common::IoErrorKind::Other, kuvo_common::fmt_engine_error(stream.error())));
    std::vector<std::uint8_t> buf(64);
    co_return co_await (*stream)->read_some(buf);
  }(client));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value()) << read->error().text();
  EXPECT_EQ(**read, 0u) << "the reply ends the stream";

  client.reset();  // no sender and no stream left: the connection ends and the server reports
  const auto report = server.report();
  EXPECT_EQ(report["pings"], 1);
  ASSERT_EQ(report["requests"].size(), 1u);
}

// A client whose connections go to in-memory scripted nodes, on a manual clock: each
// set-up takes the next node `make_node` gives.
struct ScriptedNodeClient {
  using NodeMaker = std::function<std::shared_ptr<testing::ScriptedNode>()>;
  explicit ScriptedNodeClient(NodeMaker make_node) : make_node(std::move(make_node)) {
    NaiveSettings settings;
    settings.node = {kuvo_common::IpAddr::v4(192, 0, 2, 1), 443};
    settings.authorization = "Basic dTpw";
    client = std::make_shared<NaiveClient>(settings, runtime->executor(), &clock, TlsConnect{}, TcpConnect{},
                                           [this](NaiveClient* c) { return connect(this, c); });
  }
  static asio::awaitable<EngineResult<NaiveConnection>> connect(ScriptedNodeClient* self, NaiveClient* c) {
    auto node = self->make_node();
    {
      std::lock_guard lock(self->mutex);
      self->nodes.push_back(node);
    }
    TlsSession session{node->stream(), "h2", false, false};
    co_return co_await naive_h2_handshake(c, std::move(session), new_attempt(*c));
  }
  std::size_t made() {
    std::lock_guard lock(mutex);
    return nodes.size();
  }
  std::size_t requests_sent() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& node : nodes) n += node->requests().size();
    return n;
  }

  NodeMaker make_node;
  std::mutex mutex;
  // The nodes and clocks outlive the runtime that runs the connections.
  std::vector<std::shared_ptr<testing::ScriptedNode>> nodes;
  rt::ManualClock clock;
  rt::SystemClock real_clock;
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
  std::shared_ptr<NaiveClient> client;

  // Opens a stream and reads from it once; waits at most `limit` of real time.
  std::optional<std::expected<std::size_t, IoError>> open_and_read(std::chrono::seconds limit) {
    using Read = std::expected<std::size_t, IoError>;
    auto body = [](std::shared_ptr<NaiveClient> c) -> asio::awaitable<std::optional<Read>> {
      auto stream =
          co_await open_naive_stream(c, kuvo_common::TargetHost(kuvo_common::IpAddr::v4(192, 0, 2, 9)), 443);
      if (!stream)
        co_return std::unexpected(IoError::with_text(kuvo_common::IoErrorKind::Other,
                                                     kuvo_common::fmt_engine_error(stream.error())));
      std::vector<std::uint8_t> buf(64);
      co_return co_await (*stream)->read_some(buf);
    };
    auto read = runtime->block_on(rt::with_timeout(real_clock, limit, body(client)));
    if (!read) return std::nullopt;
    return std::move(**read);
  }
};

// Each refusal sets the restriction it stands for and fails the read with its text.
TEST(NaiveStreamReply, RefusalsSetTheRestriction) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    kuvo_common::Restriction restriction;
    kuvo_common::IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {407,
       {},
       kuvo_common::kRestrictionAuthRefused,
       kuvo_common::IoErrorKind::PermissionDenied,
       "naive: нода ответила 407 Proxy Authentication Required"},
      {400,
       {},
       kuvo_common::kRestrictionAuthRefused,
       kuvo_common::IoErrorKind::PermissionDenied,
       "naive: нода ответила 400 Bad Request"},
      {403,
       {{"kuvo-restriction", "expired"}},
       kuvo_common::kRestrictionExpired,
       kuvo_common::IoErrorKind::PermissionDenied,
       "naive: учётка ограничена (expired)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    kuvo_common::set_restriction(kuvo_common::kRestrictionNone);
    ScriptedNodeClient scripted([&c] {
      return std::make_shared<testing::ScriptedNode>(
          [&c](std::uint32_t stream) { return testing::frames::headers(stream, c.status, c.headers); });
    });
    auto read = scripted.open_and_read(std::chrono::seconds(10));
    ASSERT_TRUE(read.has_value()) << "the open or the read hangs";
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error().kind(), c.kind);
    EXPECT_EQ(read->error().text(), c.text);
    EXPECT_EQ(kuvo_common::current_restriction(), c.restriction);
  }
  kuvo_common::set_restriction(kuvo_common::kRestrictionNone);
}

// A connection that takes no new stream (the node allows none) and then gets a GOAWAY
// or ends: the open's wait for room ends at once, on both attempts, with the connection's
// error; the clock never moves, so no wait ran out.
TEST(NaiveStreamOpen, AConnectionThatEndsOrSaysGoAwayEndsTheWaitForRoomAtOnce) {
  struct Case {
    const char* name;
    bool goaway;  // else the node closes the connection
    const char* text;
  };
  const Case cases[] = {
      {"GOAWAY", true, "naive: поток не открылся: HTTP/2: ENHANCE_YOUR_CALM"},
      {"end", false, "naive: поток не открылся: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNodeClient scripted([&c] {
      auto opening = testing::frames::settings(0);
      if (c.goaway) {
        const auto away = testing::frames::goaway(0, kH2EnhanceYourCalm);
        opening.insert(opening.end(), away.begin(), away.end());
      }
      auto node =
          std::make_shared<testing::ScriptedNode>(testing::ScriptedNode::Answer{}, std::move(opening));
      if (!c.goaway) node->close();
      return node;
    });
    const auto start = scripted.clock.now();
    auto read = scripted.open_and_read(std::chrono::seconds(10));
    ASSERT_TRUE(read.has_value()) << "the open waits for a clock that never moves";
    ASSERT_FALSE(read->has_value());
    EXPECT_NE(read->error().text().find(c.text), std::string::npos) << read->error().text();
    EXPECT_GE(scripted.made(), 2u) << "the second attempt ran on a fresh connection";
    EXPECT_EQ(scripted.clock.now(), start);
    EXPECT_TRUE(scripted.requests_sent() == 0u);
  }
}

asio::awaitable<std::expected<void, IoError>> write_all(NaiveStream& stream,
                                                        std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write_some(bytes);
    if (!n) co_return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  co_return co_await stream.flush();
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_exactly(NaiveStream& stream,
                                                                                std::size_t size) {
  std::vector<std::uint8_t> got, buf(20000);
  while (got.size() < size) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

constexpr auto kExchangeLimit = 60s;

// Against an echoing node: a read abandoned while it waits (as the relay's idle limit
// does) leaves the stream usable, and a read and a write that wait at the same time (the
// read for data, the write for window) each wake for their own cause.
TEST(NaiveStreamWaits, AnAbandonedReadAndSideBySideReadsAndWritesLoseNothing) {
  using namespace asio::experimental::awaitable_operators;
  kuvo_transport::testing::ScriptServer server("echo");
  ScriptedClient scripted(server);
  auto& runtime = scripted.runtime;
  auto& clock = scripted.clock;
  auto& client = scripted.client;

  std::vector<std::uint8_t> bulk(9 * 1024 * 1024);  // beyond the node's window: the write waits too
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<std::uint8_t>(i * 11 + i / 4099);
  // A lost wake-up would leave a read or a write waiting for ever: the whole exchange has
  // a limit of its own, far above what it takes even under the sanitizers.
  auto finished = runtime->block_on(rt::with_timeout(clock, kExchangeLimit, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_naive_stream(
        client, kuvo_common::TargetHost(kuvo_common::IpAddr::v4(192, 0, 2, 1)), 443);
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return;
    NaiveStream& stream = **opened;
    const std::vector<std::uint8_t> hello = {1, 2, 3, 4, 5};
    EXPECT_TRUE((co_await write_all(stream, hello)).has_value());
    EXPECT_EQ((co_await read_exactly(stream, hello.size())).value(), hello);

    std::vector<std::uint8_t> buf(100);
    auto abandoned =
        co_await rt::select(stream.read_some(buf), clock.sleep_for(std::chrono::milliseconds(30)));
    EXPECT_EQ(abandoned.index(), 1u) << "nothing was sent, so nothing came back";

    auto both = co_await (write_all(stream, bulk) && read_exactly(stream, bulk.size()));
    EXPECT_TRUE(std::get<0>(both).has_value());
    const auto& echoed = std::get<1>(both);
    EXPECT_TRUE(echoed.has_value());
    if (!echoed) co_return;
    EXPECT_EQ(echoed->size(), bulk.size());
    EXPECT_TRUE(*echoed == bulk);
  }()));
  ASSERT_TRUE(finished.has_value()) << "the exchange stalled";
  client.reset();
  EXPECT_EQ(server.report()["requests"].size(), 1u);
}

}  // namespace
}  // namespace kuvo_transport::naive
