// The HTTP/2 connection against a scripted python3-h2 server on loopback (plain TCP,
// prior knowledge): the frames it opens with, streams moved as byte streams, resets and
// GOAWAY as flows see them, credit of dropped streams.
#include "kuvo-transport/h2/h2_connection.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-transport/h2/h2_read_half.h"
#include "kuvo-transport/h2/h2_write_half.h"
#include "kuvo-transport/h2/tests/script_server.h"
#include "kuvo-transport/h2/tests/tcp_byte_stream.h"
#include "kuvo-transport/h2/until_ready.h"

namespace kuvo_transport {
namespace {

namespace rt = kuvo_common::runtime;
using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

using testing::ScriptServer;

asio::awaitable<std::pair<H2Connection, H2RequestSender>> connect(std::uint16_t port) {
  // The workers' reactor serves the socket: block_on's own loop stops when the test body ends.
  auto ex = rt::worker_executor(co_await asio::this_coro::executor);
  asio::ip::tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto stream = std::make_unique<testing::TcpByteStream>(std::move(socket));
  co_return H2Connection::start(ex, std::move(stream), edge_h2_settings);
}

H2Request connect_request() {
  return {"CONNECT", "example.test:443", std::nullopt, {{"padding", "x"}}, false};
}

struct Fixture : ::testing::Test {
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
};

using H2ConnectionTest = Fixture;

TEST_F(H2ConnectionTest, OpensWithTheBrowserSettingsAndEchoesStreams) {
  ScriptServer server("echo");
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto [conn, sender] = co_await connect(server.port());
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    for (int i = 0; i < 2; ++i) {
      auto stream = sender.send_request(connect_request());
      EXPECT_TRUE(stream.has_value());
      auto response = co_await stream->response();
      EXPECT_EQ(response.value().status, 200);
      H2WriteHalf writer(stream->send_port());
      H2ReadHalf reader(stream->recv_port());
      Bytes sent(100000);
      for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<std::uint8_t>(k * 31 + i);
      std::size_t at = 0;
      while (at < sent.size()) {
        auto n = co_await until_ready<std::size_t>(
            [&](const Waker& w) { return writer.poll_write(std::span(sent).subspan(at), w); });
        at += n.value();
      }
      (void)co_await until_ready<void>([&](const Waker& w) { return writer.poll_shutdown(w); });
      Bytes got, buf(20000);
      for (;;) {
        auto n = co_await until_ready<std::size_t>([&](const Waker& w) { return reader.poll_read(buf, w); });
        if (n.value() == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(got, sent);
    }
    // No sender and no stream left: the connection says goodbye and ends cleanly.
    { auto drop = std::move(sender); }
    EXPECT_EQ(co_await conn.ended(), std::nullopt);
  }());
  const json report = server.report();
  EXPECT_EQ(report["first_frames"][0]["type"], "SETTINGS");
  EXPECT_EQ(report["first_frames"][0]["settings"], json::parse("[[1,65536],[2,0],[4,6291456],[6,262144]]"));
  EXPECT_EQ(report["first_frames"][1],
            json::parse(R"({"type":"WINDOW_UPDATE","stream":0,"increment":15663105})"));
  ASSERT_EQ(report["requests"].size(), 2u);
  EXPECT_EQ(report["requests"][0][0], 1);
  EXPECT_EQ(report["requests"][1][0], 3);
  EXPECT_EQ(report["requests"][0][1],
            json::parse(R"([[":method","CONNECT"],[":authority","example.test:443"],["padding","x"]])"));
  EXPECT_EQ(report["goaway_from_client"], 0);
}

TEST_F(H2ConnectionTest, ResetsAndGoAwayReachTheStreamAsIoErrors) {
  struct Case {
    const char* scenario;
    kuvo_common::IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"reset:0", kuvo_common::IoErrorKind::ConnectionAborted, "HTTP/2: поток закрыт"},
      {"reset:8", kuvo_common::IoErrorKind::ConnectionAborted, "HTTP/2: поток закрыт"},
      {"reset:7", kuvo_common::IoErrorKind::ConnectionRefused, "HTTP/2: поток отвергнут"},
      {"reset:2", kuvo_common::IoErrorKind::Other, "HTTP/2: INTERNAL_ERROR"},
      {"goaway:0", kuvo_common::IoErrorKind::ConnectionAborted, "HTTP/2: поток закрыт"},
      {"goaway:11", kuvo_common::IoErrorKind::Other, "HTTP/2: ENHANCE_YOUR_CALM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScriptServer server(c.scenario);
    runtime->block_on([&]() -> asio::awaitable<void> {
      auto [conn, sender] = co_await connect(server.port());
      EXPECT_TRUE((co_await conn.handshake_done()).has_value());
      auto stream = sender.send_request(connect_request());
      auto response = co_await stream->response();
      EXPECT_FALSE(response.has_value());
      if (!response) {
        const auto io = h2_error_to_io(response.error());
        EXPECT_EQ(io.kind(), c.kind);
        EXPECT_EQ(io.text(), c.text);
      }
    }());
    (void)server.report();
  }
}

TEST_F(H2ConnectionTest, DroppedStreamsHandBackTheirCredit) {
  ScriptServer server("flood");
  constexpr int kStreams = 11;  // 11 × 6 MiB left unread: far past the 15 MiB connection window
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto [conn, sender] = co_await connect(server.port());
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    for (int i = 0; i < kStreams; ++i) {
      auto stream = sender.send_request(connect_request());
      EXPECT_EQ((co_await stream->response()).value().status, 200);
      // Take the stream's whole window off the connection without handing credit back.
      auto port = stream->recv_port();
      std::size_t got = 0;
      while (got < edge_h2_settings.initial_window_size) {
        auto bell = std::make_shared<rt::Notify>();
        auto event = port->poll_data([bell] { bell->notify_one(); });
        if (!event) {
          // A window leaked by the dropped streams starves this one: fail instead of hanging.
          rt::SystemClock clock;
          auto woke = co_await rt::with_timeout(clock, std::chrono::seconds(10), bell->notified());
          if (!woke) {
            ADD_FAILURE() << "stream " << i << " got only " << got << " bytes";
            co_return;
          }
          continue;
        }
        got += std::get<Bytes>(*event).size();
      }
    }
    // The last stream's window was checked by the server when it opened it.
    { auto drop = std::move(sender); }
    (void)co_await conn.ended();
  }());
  const json report = server.report();
  ASSERT_EQ(report["windows"].size(), std::size_t{kStreams});
  for (const auto& w : report["windows"]) EXPECT_EQ(w, edge_h2_settings.initial_window_size);
}

// Frames that arrived while the reader was away are handed over together, up to 64 KiB
// at a time, not one frame (or one piece of a frame) per poll.
TEST_F(H2ConnectionTest, DataWaitingForTheReaderComesInLargeChunks) {
  ScriptServer server("flood");
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto [conn, sender] = co_await connect(server.port());
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    auto stream = sender.send_request(connect_request());
    EXPECT_EQ((co_await stream->response()).value().status, 200);
    // The node writes the stream's whole window right after its reply, before it reads
    // a PING sent after that reply: by the PING's answer, all of it has arrived.
    EXPECT_TRUE(conn.send_ping());
    co_await conn.pong();
    auto port = stream->recv_port();
    std::size_t got = 0;
    for (int i = 0; i < 3; ++i) {
      auto event = port->poll_data([] {});
      EXPECT_TRUE(event.has_value());
      if (!event) break;
      const std::size_t size = std::get<Bytes>(*event).size();
      EXPECT_GT(size, std::size_t{16384}) << "chunk " << i;
      EXPECT_LE(size, std::size_t{65536}) << "chunk " << i;
      got += size;
    }
    EXPECT_TRUE(port->release_capacity(got).has_value());
  }());
  EXPECT_EQ(server.report()["requests"].size(), 1u);
}

// Rounds of echo that each fill more than one chunk: the storage of chunks the reader
// finished carries the next rounds' data, which must arrive whole and unmixed.
TEST_F(H2ConnectionTest, ReusedChunkStorageCarriesOnlyNewBytes) {
  ScriptServer server("echo");
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto [conn, sender] = co_await connect(server.port());
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    auto stream = sender.send_request(connect_request());
    EXPECT_EQ((co_await stream->response()).value().status, 200);
    H2WriteHalf writer(stream->send_port());
    H2ReadHalf reader(stream->recv_port());
    // Sizes that leave the last chunk of a round short, then one below a chunk.
    for (const std::size_t size : {150000u, 70001u, 200000u, 1000u, 131072u}) {
      Bytes sent(size);
      for (std::size_t k = 0; k < size; ++k) sent[k] = static_cast<std::uint8_t>(k * 13 + size);
      std::size_t at = 0;
      while (at < sent.size()) {
        auto n = co_await until_ready<std::size_t>(
            [&](const Waker& w) { return writer.poll_write(std::span(sent).subspan(at), w); });
        at += n.value();
      }
      Bytes got, buf(24000);
      while (got.size() < size) {
        auto n = co_await until_ready<std::size_t>([&](const Waker& w) { return reader.poll_read(buf, w); });
        if (n.value() == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(got, sent) << "round of " << size;
    }
  }());
  EXPECT_EQ(server.report()["requests"].size(), 1u);
}

// A plain TCP stream whose next write can be held at a gate, to keep the connection's
// task busy in a write while the test changes what the connection holds. From then on
// the peer is heard no more, as a node that has nothing left to say.
struct WriteGate {
  std::atomic<bool> closed = false;
  rt::Notify entered;  // a write reached the closed gate
  rt::Notify opened;
  rt::Notify never;
};

class GatedStream final : public rt::ByteStream {
 public:
  GatedStream(asio::ip::tcp::socket socket, std::shared_ptr<WriteGate> gate)
      : inner_(std::move(socket)), gate_(std::move(gate)) {}
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto n = co_await inner_.read_some(buffer);
    if (deaf_) co_await gate_->never.notified();
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    if (gate_->closed.exchange(false)) {
      deaf_ = true;
      gate_->entered.notify_one();
      co_await gate_->opened.notified();
    }
    co_return co_await inner_.write_some(bytes);
  }
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override {
    co_return co_await inner_.shutdown();
  }

 private:
  testing::TcpByteStream inner_;
  std::shared_ptr<WriteGate> gate_;
  std::atomic<bool> deaf_ = false;
};

// The last stream and the last sender both go while the task is busy writing: it then
// takes both in one step, and the session closes the stream only while sending our
// reset. The connection must still see that nothing is left and say goodbye.
TEST_F(H2ConnectionTest, EndsWhenTheLastStreamAndSenderGoTogether) {
  ScriptServer server("echo");
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto ex = rt::worker_executor(co_await asio::this_coro::executor);
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    auto gate = std::make_shared<WriteGate>();
    auto [conn, sender] =
        H2Connection::start(ex, std::make_unique<GatedStream>(std::move(socket), gate), edge_h2_settings);
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    std::optional<H2Stream> stream(*sender.send_request(connect_request()));
    EXPECT_EQ((co_await stream->response()).value().status, 200);
    gate->closed = true;
    EXPECT_TRUE(conn.send_ping());
    co_await gate->entered.notified();
    stream.reset();
    { auto drop = std::move(sender); }
    gate->opened.notify_one();
    rt::SystemClock clock;
    auto ended = co_await rt::with_timeout(clock, std::chrono::seconds(10), conn.ended());
    EXPECT_TRUE(ended.has_value()) << "the connection never said goodbye";
    if (ended) {
      EXPECT_EQ(*ended, std::nullopt);
    }
  }());
  EXPECT_EQ(server.report()["goaway_from_client"], 0);
}

// How a node ends the connection: by closing its side, or by a reset (a close with our
// bytes still unread).
enum class NodeEnd : std::uint8_t { Close, Reset };

// A node that answers our goodbye by ending at once: it sends its SETTINGS, and once our
// GOAWAY has left it stops reading (that write never finishes) and ends as told. With
// `before_goodbye`, it ends right after its SETTINGS instead.
class EndingAfterGoAway final : public rt::ByteStream {
 public:
  EndingAfterGoAway(NodeEnd end, bool before_goodbye) : end_(end) {
    if (before_goodbye) goaway_.notify_one();
  }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    if (!settings_sent_) {
      settings_sent_ = true;
      const std::uint8_t settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      std::copy(std::begin(settings), std::end(settings), buffer.begin());
      co_return sizeof settings;
    }
    co_await goaway_.notified();
    if (end_ == NodeEnd::Reset) co_return std::unexpected(kuvo_common::IoError::from_errno(ECONNRESET));
    co_return 0;
  }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    // Past the 24-byte client preface: frames of a 9-byte head, the type at its 4th byte.
    for (std::size_t at = 24; at + 9 <= written_.size();
         at += 9 + ((std::size_t{written_[at]} << 16) | (written_[at + 1] << 8) | written_[at + 2])) {
      if (written_[at + 3] == 7) {
        goaway_.notify_one();
        co_await never_.notified();
      }
    }
    co_return bytes.size();
  }
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override {
    co_return std::expected<void, kuvo_common::IoError>{};
  }

 private:
  NodeEnd end_;
  bool settings_sent_ = false;
  Bytes written_;
  rt::Notify goaway_;
  rt::Notify never_;
};

TEST_F(H2ConnectionTest, ANodeEndingAfterOurGoodbyeIsACleanEndButNotBeforeIt) {
  struct Case {
    const char* name;
    NodeEnd end;
    bool before_goodbye;
    std::optional<kuvo_common::IoErrorKind> error;  // the transport error it ends with, if any
  };
  const Case cases[] = {
      {"close after our goodbye", NodeEnd::Close, false, std::nullopt},
      {"reset after our goodbye", NodeEnd::Reset, false, std::nullopt},
      {"close before it", NodeEnd::Close, true, kuvo_common::IoErrorKind::UnexpectedEof},
      {"reset before it", NodeEnd::Reset, true, kuvo_common::IoErrorKind::ConnectionReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime->block_on([&]() -> asio::awaitable<void> {
      auto [conn, sender] =
          H2Connection::start(rt::worker_executor(co_await asio::this_coro::executor),
                              std::make_unique<EndingAfterGoAway>(c.end, c.before_goodbye), edge_h2_settings);
      const auto handshake = co_await conn.handshake_done();
      if (!c.before_goodbye) {
        EXPECT_TRUE(handshake.has_value());
        auto drop = std::move(sender);
      }
      rt::SystemClock clock;
      auto ended = co_await rt::with_timeout(clock, std::chrono::seconds(10), conn.ended());
      EXPECT_TRUE(ended.has_value());
      if (!ended) co_return;
      if (!c.error) {
        EXPECT_EQ(*ended, std::nullopt);
      } else {
        EXPECT_TRUE(*ended && (*ended)->kind == H2Error::Kind::Io && (*ended)->io.kind() == *c.error);
      }
    }());
  }
}

TEST_F(H2ConnectionTest, ANodeProvokingTooManyResetsIsCutOff) {
  ScriptServer server("malformed");
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto [conn, sender] = co_await connect(server.port());
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    // Each malformed answer costs the node one reset of ours; the 1025th ends the connection.
    for (int i = 0; i < 1100; ++i) {
      auto stream = sender.send_request(connect_request());
      if (!stream) break;
      auto response = co_await stream->response();
      EXPECT_FALSE(response.has_value());
      if (response) break;
    }
    const auto error = co_await conn.ended();
    EXPECT_TRUE(error.has_value());
    if (error) {
      EXPECT_EQ(h2_error_text(*error), "HTTP/2: ENHANCE_YOUR_CALM");
    }
  }());
  const json report = server.report();
  EXPECT_EQ(report["goaway_from_client"], 11);
  EXPECT_EQ(report["malformed_sent"], 1025);
}

// A transport to a peer that stopped reading: writes never finish.
class StuckStream final : public rt::ByteStream {
 public:
  explicit StuckStream(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  ~StuckStream() override { *gone_ = true; }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t>) override {
    co_await never_.notified();
    co_return 0;
  }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    co_await never_.notified();
    co_return bytes.size();
  }
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override {
    co_return std::expected<void, kuvo_common::IoError>{};
  }

 private:
  rt::Notify never_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

TEST_F(H2ConnectionTest, DroppingTheConnectionLetsGoOfATransportStuckInAWrite) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    auto [conn, sender] =
        H2Connection::start(runtime->executor(), std::make_unique<StuckStream>(gone), edge_h2_settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the preface's write is under way
  }
  for (int i = 0; i < 300 && !*gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*gone) << "the transport (and its socket) would stay open for good";
}

TEST_F(H2ConnectionTest, ReadinessFollowsTheNodesStreamLimit) {
  ScriptServer server("maxstreams:1");
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto [conn, sender] = co_await connect(server.port());
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    EXPECT_TRUE(sender.ready());
    std::optional<H2Stream> first(*sender.send_request(connect_request()));
    EXPECT_FALSE(sender.ready());
    EXPECT_FALSE(sender.send_request(connect_request()).has_value());
    EXPECT_EQ((co_await first->response()).value().status, 200);
    first.reset();  // reset by us: the slot comes back once the session has closed it
    auto bell = std::make_shared<rt::Notify>();
    for (int i = 0; i < 200 && !sender.ready(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(sender.ready());
    { auto drop = std::move(sender); }
    (void)co_await conn.ended();
  }());
  (void)server.report();
}

}  // namespace
}  // namespace kuvo_transport
