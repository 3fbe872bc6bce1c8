// The hysteria2 client on a scripted connection and the manual clock: the authentication
// request as written, every kind of reply, the two 10 s limits, one attempt for many
// callers, stored failures, cancellation and the change signal.
#include "kuvo-transport/hysteria2/client.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/restriction.h"
#include "kuvo-common/varint.h"
#include "kuvo-transport/hysteria2/padding.h"
#include "kuvo-transport/hysteria2/tests/fake_link.h"

namespace kuvo_transport::hysteria2 {
namespace {

using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
using testing::Bytes;
using testing::FakeDialer;
using testing::FakeLink;
namespace rt = kuvo_common::runtime;

// Type and payload length are both varints, so frame(4, {}) is just 04 00.
Bytes frame(std::uint64_t type, const Bytes& payload) {
  Bytes out;
  kuvo_common::put_varint(out, type);
  kuvo_common::put_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes headers(const HeaderList& fields) { return frame(1, encode_header_block(fields)); }

// A node that answers the request stream with `frames`, then ends it.
std::function<std::shared_ptr<FakeLink>()> node_answering(std::vector<Bytes> frames) {
  // The frames are captured by value because this factory can run for several dials, after the
  // caller's vector is gone.
  return [frames] {
    auto link = std::make_shared<FakeLink>();
    link->on_finish = [frames](FakeLink& l, std::uint64_t id) {
      // Each entry is pushed separately, so a test decides in which pieces the reply arrives.
      for (const Bytes& f : frames) l.push(id, f);
      l.end(id);
    };
    return link;
  };
}

// With no on_finish handler the request gets no answer, which leaves the client waiting for the
// authentication reply.
std::function<std::shared_ptr<FakeLink>()> node_silent() {
  return [] { return std::make_shared<FakeLink>(); };
}

// The request block the client wrote on stream 0, decoded.
HeaderList written_request(FakeLink& link) {
  const Bytes& bytes = link.streams.at(0).written;
  auto type = kuvo_common::decode_varint(bytes);
  EXPECT_EQ(type->value, 1u);
  auto length = kuvo_common::decode_varint(std::span(bytes).subspan(type->length));
  auto block = std::span(bytes).subspan(type->length + length->length);
  // The frame must fill the rest of the stream: no body follows the headers.
  EXPECT_EQ(block.size(), length->value);
  return decode_header_block(block).value();
}

// Runs the client without real time: coroutines move only when settle() polls io, and time passes
// only through advance(). The client member is declared last, so it is released before the clock
// it points to.
struct ClientTest : ::testing::Test {
  asio::io_context io;
  rt::ManualClock clock;
  kuvo_common::LogCapture log;
  // Borrowed: the client owns the dialer. make() replaces both, so a pointer copied before that
  // call may dangle.
  FakeDialer* dialer = nullptr;
  std::shared_ptr<Hysteria2Client> client;

  // The restriction is process-wide, so one left by an earlier test would otherwise show up here.
  void SetUp() override { kuvo_common::set_restriction(kuvo_common::kRestrictionNone); }

  void make(std::function<std::shared_ptr<FakeLink>()> node, AuthRequest auth = {"pw", 0}) {
    auto owned = std::make_unique<FakeDialer>(clock, std::move(node));
    dialer = owned.get();
    client = std::make_shared<Hysteria2Client>(std::move(owned), std::move(auth), &clock);
  }

  // Starts a connect; its result lands in the returned slot.
  std::shared_ptr<std::optional<EngineResult<Hysteria2Connection>>> start(
      asio::cancellation_signal* cancel = nullptr) {
    // Shared with the completion handler, which can run long after start() returns. The slot is
    // empty while the attempt is pending and stays empty if it ends with an exception.
    auto out = std::make_shared<std::optional<EngineResult<Hysteria2Connection>>>();
    auto done = [out](std::exception_ptr e, EngineResult<Hysteria2Connection> r) {
      if (!e) *out = std::move(r);
    };
    if (cancel) {
      // Binding the slot to the completion handler is what lets cancel->emit() reach the
      // coroutine.
      asio::co_spawn(io, client->connect(), asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      asio::co_spawn(io, client->connect(), done);
    }
    // Gets the attempt under way before returning, so the caller can cancel it or move the clock
    // at once.
    settle();
    return out;
  }

  EngineResult<Hysteria2Connection> connect() {
    auto out = start();
    // Bounded, so a stuck attempt fails the test instead of hanging it. The clock stands still
    // here, so a delayed dial would not finish.
    for (int i = 0; i < 100 && !*out; ++i) settle();
    EXPECT_TRUE(*out) << "connect did not end";
    // A missing result becomes an ordinary error, so the caller's checks have something to read.
    return out->value_or(std::unexpected(kuvo_common::EngineError::other("did not end")));
  }

  void settle() {
    for (int i = 0; i < 8; ++i) {
      // poll() leaves the context stopped when it runs out of work, and a stopped context runs
      // nothing until restart().
      io.restart();
      io.poll();
    }
  }

  void advance(rt::Clock::Duration d) {
    clock.advance(d);
    settle();
  }
};

TEST_F(ClientTest, WritesTheRequestAndItsHttp3Streams) {
  make(node_answering({headers({{":status", "233"}, {"hysteria-udp", "true"}})}), {"secret", 12'500'000});
  auto connection = connect();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->udp);
  FakeLink& link = *dialer->links.at(0);
  // Streams 2, 6 and 10 are the client's unidirectional streams. The first is the control stream,
  // type 0, with a SETTINGS frame (type 4) of length 0; the other two carry only their QPACK
  // stream types.
  EXPECT_EQ(link.streams.at(2).written, (Bytes{0x00, 0x04, 0x00}));
  EXPECT_EQ(link.streams.at(6).written, (Bytes{0x02}));
  EXPECT_EQ(link.streams.at(10).written, (Bytes{0x03}));
  for (std::uint64_t id : {0, 2, 6, 10}) EXPECT_TRUE(link.streams.at(id).finished) << id;

  const HeaderList request = written_request(link);
  ASSERT_EQ(request.size(), 7u);
  // The first six fields are fixed and compared in order; the seventh is random, so only its
  // length and alphabet are checked.
  const HeaderList fixed(request.begin(), request.begin() + 6);
  EXPECT_EQ(fixed, (HeaderList{{":method", "POST"},
                               {":scheme", "https"},
                               {":authority", "hysteria"},
                               {":path", "/auth"},
                               {"hysteria-auth", "secret"},
                               {"hysteria-cc-rx", "12500000"}}));
  EXPECT_EQ(request[6].name, "hysteria-padding");
  const std::string& padding = request[6].value;
  EXPECT_GE(padding.size(), 256u);
  EXPECT_LT(padding.size(), 2048u);
  EXPECT_EQ(padding.find_first_not_of(kPaddingAlphabet), std::string::npos);
  EXPECT_EQ(log.messages().back(), "hysteria2: соединение поднято, UDP есть");
  // The password sent in hysteria-auth must not reach a log line.
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  // A second call takes the cached connection without another exchange.
  auto again = connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->link, connection->link);
  EXPECT_EQ(dialer->dials, 1);
}

TEST_F(ClientTest, ReceiveRateZeroAndPaddingDiffers) {
  make(node_answering({headers({{":status", "233"}})}));
  ASSERT_TRUE(connect());
  const HeaderList first = written_request(*dialer->links.at(0));
  EXPECT_EQ(find_header(first, "hysteria-cc-rx"), "0");
  // A close reason makes the cached connection unusable, so the next connect() dials again and
  // writes a second request to compare.
  dialer->links.at(0)->closed = "idle timeout";
  ASSERT_TRUE(connect());
  const HeaderList second = written_request(*dialer->links.at(1));
  EXPECT_NE(find_header(first, "hysteria-padding"), find_header(second, "hysteria-padding"));
  EXPECT_EQ(log.messages().back(), "hysteria2: соединение поднято, UDP нет");
}

TEST_F(ClientTest, JudgesEveryReply) {
  const std::string big(65536, 'x');
  // The size limit lies between these two: a skipped frame of 65536 bytes passes, while 65537
  // bytes fail both there and in a HEADERS frame.
  const Bytes big_frame(65536, 0);
  const Bytes over_frame(65537, 0);
  const struct {
    const char* what;
    std::vector<Bytes> frames;
    std::optional<bool> udp;  // success and its flag
    EngineErrorKind kind = EngineErrorKind::Other;
    std::string text = "";
    kuvo_common::Restriction restriction = kuvo_common::kRestrictionNone;
  } cases[] = {
      {"udp true", {headers({{":status", "233"}, {"hysteria-udp", "true"}})}, true},
      {"udp 1", {headers({{":status", "233"}, {"hysteria-udp", "1"}})}, true},
      {"udp True", {headers({{":status", "233"}, {"hysteria-udp", "True"}})}, false},
      {"udp yes", {headers({{":status", "233"}, {"hysteria-udp", "yes"}})}, false},
      {"udp blank true", {headers({{":status", "233"}, {"hysteria-udp", " true"}})}, false},
      {"no udp field", {headers({{":status", "233"}, {"hysteria-cc-rx", "auto"}})}, false},
      {"frames skipped first",
       {frame(0, Bytes(10, 1)), frame(4, {}), frame(0x21, big_frame), headers({{":status", "233"}})},
       false},
      {"status 200",
       {headers({{":status", "200"}})},
       std::nullopt,
       EngineErrorKind::Server,
       "hysteria2: нода ответила 200",
       kuvo_common::kRestrictionAuthRefused},
      {"status blank 233",
       {headers({{":status", " 233"}})},
       std::nullopt,
       EngineErrorKind::Server,
       "hysteria2: нода ответила  233",
       kuvo_common::kRestrictionAuthRefused},
      {"no status",
       {headers({{"hysteria-udp", "true"}})},
       std::nullopt,
       EngineErrorKind::Protocol,
       "hysteria2: в ответе нет статуса"},
      {"skipped frame too big",
       {frame(0, over_frame)},
       std::nullopt,
       EngineErrorKind::Protocol,
       "hysteria2: кадр HTTP/3 неприлично велик"},
      {"headers too big",
       {frame(1, over_frame)},
       std::nullopt,
       EngineErrorKind::Protocol,
       "hysteria2: заголовки неприлично велики"},
      {"bad block",
       {frame(1, {0x00, 0x00, 0x99})},
       std::nullopt,
       EngineErrorKind::Protocol,
       "QPACK: ссылка на динамическую таблицу"},
      {"end before reply", {}, std::nullopt, EngineErrorKind::Io, "early eof"},
      {"end inside a frame", {Bytes{0x01, 0x10, 0x00}}, std::nullopt, EngineErrorKind::Io, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvo_common::set_restriction(kuvo_common::kRestrictionNone);
    // Each case needs a new client, because a cached success would hide the next reply.
    make(node_answering(c.frames));
    auto result = connect();
    if (c.udp) {
      ASSERT_TRUE(result) << result.error().detail();
      // Of the values tried, only the exact "true" and "1" turn UDP on; "True", "yes" and a
      // leading blank do not, and the connection still succeeds.
      EXPECT_EQ(result->udp, *c.udp);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), c.kind);
      // The cut-off frame 01 10 00 promises 16 bytes but brings one, so it ends in the same early
      // eof as an empty stream.
      EXPECT_EQ(result.error().detail(), c.text);
    }
    // A status other than 233 also sets the process-wide restriction; malformed or cut-off replies
    // leave it alone.
    EXPECT_EQ(kuvo_common::current_restriction(), c.restriction);
  }
}

TEST_F(ClientTest, OneByteAtATimeStillReads) {
  Bytes reply = frame(0, Bytes(3, 7));
  const Bytes h = headers({{":status", "233"}, {"hysteria-udp", "1"}});
  reply.insert(reply.end(), h.begin(), h.end());
  std::vector<Bytes> bytes;
  // Cuts fall inside the skipped payload and the header block, so the reader has to keep partial
  // input between reads.
  for (std::uint8_t b : reply) bytes.push_back({b});
  make(node_answering(bytes));
  auto result = connect();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->udp);
}

TEST_F(ClientTest, LimitsOfTenSecondsOnTheManualClock) {
  const struct {
    const char* what;
    bool handshake_never;
    std::string text;
  } cases[] = {
      {"handshake", true, "hysteria2: нода не ответила"},
      {"authentication", false, "hysteria2: нода не ответила на пароль"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(node_silent());
    // With never set the dial itself hangs; otherwise it succeeds, and the silent node lets the
    // authentication limit expire.
    dialer->script.never = c.handshake_never;
    auto out = start();
    // One millisecond short of the limit the attempt must still be pending; the next step lands on
    // exactly 10,000 ms.
    advance(std::chrono::milliseconds(9999));
    EXPECT_FALSE(*out);
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(*out);
    ASSERT_FALSE(**out);
    EXPECT_EQ((*out)->error().kind(), EngineErrorKind::Timeout);
    EXPECT_EQ((*out)->error().detail(), c.text);
  }
}

TEST_F(ClientTest, DialFailuresNameTheirStep) {
  make(node_silent());
  dialer->script.error = DialError{.started = true, .text = "local transport error 0x178: bad certificate"};
  auto failed = connect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(),
            "hysteria2: QUIC не поднялся: local transport error 0x178: bad certificate");
  // The same client dials again, since a failed attempt is not kept. The started flag picks the
  // wording: true reports that QUIC did not come up, false that the connection was not begun.
  dialer->script.error = DialError{.started = false, .text = "endpoint stopping"};
  failed = connect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "hysteria2: соединение не начато: endpoint stopping");
}

TEST_F(ClientTest, FiftyCallersShareOneAttempt) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    make(node_answering({headers({{":status", fails ? "404" : "233"}})}));
    // The delay holds the first attempt open while the other 49 callers arrive, so they have to
    // join it.
    dialer->script.delay = std::chrono::seconds(1);
    std::vector<std::shared_ptr<std::optional<EngineResult<Hysteria2Connection>>>> outs;
    for (int i = 0; i < 50; ++i) outs.push_back(start());
    advance(std::chrono::seconds(1));
    for (int i = 0; i < 10; ++i) settle();
    EXPECT_EQ(dialer->dials, 1);
    for (const auto& out : outs) {
      ASSERT_TRUE(*out);
      ASSERT_EQ((*out)->has_value(), !fails);
      if (fails) {
        EXPECT_EQ((*out)->error().kind(), EngineErrorKind::Server);
        EXPECT_EQ((*out)->error().detail(), "hysteria2: нода ответила 404");
      } else {
        EXPECT_EQ((*out)->value().link, dialer->links.at(0));
      }
    }
    // A call that starts after the failed attempt ended tries again at once.
    if (fails) {
      // connect() does not move the clock, so the retry needs a dial without delay.
      dialer->script.delay = {};
      auto again = connect();
      EXPECT_FALSE(again);
      EXPECT_EQ(dialer->dials, 2);
    }
  }
}

TEST_F(ClientTest, StoredFailureIsReplayedWithItsWholeText) {
  make(node_answering({frame(1, {0x00, 0x00, 0x10})}));
  dialer->script.delay = std::chrono::seconds(1);
  auto first = start();
  auto waiter = start();
  advance(std::chrono::seconds(1));
  for (int i = 0; i < 10; ++i) settle();
  ASSERT_TRUE(*first && *waiter);
  EXPECT_EQ((*first)->error().kind(), EngineErrorKind::Protocol);
  // The caller that ran the attempt gets the original error, while the waiter gets a stored one:
  // Protocol turns into Other, and the detail becomes the whole formatted text of the first. A
  // Server failure keeps its kind, as the fifty callers show.
  EXPECT_EQ((*waiter)->error().kind(), EngineErrorKind::Other);
  EXPECT_EQ((*waiter)->error().detail(), kuvo_common::fmt_engine_error((*first)->error()));
}

TEST_F(ClientTest, CancelledAttemptStoresNothing) {
  make(node_answering({headers({{":status", "233"}})}));
  // Five seconds keep the attempt inside the dial when the cancel arrives.
  dialer->script.delay = std::chrono::seconds(5);
  asio::cancellation_signal cancel;
  auto out = start(&cancel);
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  // A cancelled attempt is not counted here, although its dial is: dials reaches 2 below.
  EXPECT_EQ(client->attempts(), 0u);
  dialer->script.delay = {};
  ASSERT_TRUE(connect());
  EXPECT_EQ(dialer->dials, 2);
}

TEST_F(ClientTest, ClosedConnectionIsReplaced) {
  make(node_answering({headers({{":status", "233"}})}));
  auto first = connect();
  ASSERT_TRUE(first);
  // Closes the link while the client still caches it, so the next connect() has to notice and dial
  // anew.
  dialer->links.at(0)->closed = "peer application error 0x0: ";
  auto second = connect();
  ASSERT_TRUE(second);
  EXPECT_NE(second->link, first->link);
  EXPECT_EQ(dialer->dials, 2);
}

TEST_F(ClientTest, NetworkChangeAbandonsTheAttempt) {
  make(node_silent());
  auto out = start();
  // The attempt is waiting for its authentication reply. The clock does not move, so only the
  // change signal can end it, not the time limit.
  client->network_changed();
  settle();
  ASSERT_TRUE(*out);
  ASSERT_FALSE(**out);
  EXPECT_EQ((*out)->error().kind(), EngineErrorKind::Other);
  EXPECT_EQ((*out)->error().detail(), "hysteria2: сеть сменилась, подключение прервано");
}

TEST_F(ClientTest, WarmUpLogsItsFailure) {
  make(node_answering({headers({{":status", "404"}})}));
  bool done = false;
  // The failed connect is reported through the log, where the formatted error puts a prefix for
  // its kind before the detail.
  asio::co_spawn(io, warm_hysteria2(client), [&](std::exception_ptr) { done = true; });
  for (int i = 0; i < 10 && !done; ++i) settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(log.messages().back(),
            "hysteria2: прогрев не удался: отказ сервера: hysteria2: нода ответила 404");
}

}  // namespace
}  // namespace kuvo_transport::hysteria2
