// The TCP relay between a stand-in stack connection and a stand-in node stream:
// half-close both ways, exact totals, resets, block refusals and the naive idle limit.
#include "kuvo-core/flows/tcp_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <variant>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/tests/flow_bench.h"
#include "kuvo-net/blocklist/node_block_list.h"

namespace kuvo_core {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;
using kuvo_transport::OutboundKind;
using kuvo_tun::TcpCommandKind;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::StackEnd;
using testing::Stepper;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct NodeEnd {};  // the node finished sending
using NodeItem = std::variant<Bytes, NodeEnd, IoError>;

// The node side: what the test queues is what the relay reads; what the relay writes
// is collected, and writes can be made to fail.
class FakeStream final : public RelayStream {
 public:
  explicit FakeStream(OutboundKind kind) : FakeStream(kind, rt::channel<NodeItem>(64)) {}
  FakeStream(OutboundKind kind, std::pair<rt::Sender<NodeItem>, rt::Receiver<NodeItem>> channel)
      : kind_(kind),
        node_(std::move(channel.first)),
        from_node_(std::make_unique<rt::Receiver<NodeItem>>(std::move(channel.second))) {}

  void send(std::string_view text) { (void)node_.try_send(NodeItem(Bytes(text.begin(), text.end()))); }
  void end() { (void)node_.try_send(NodeItem(NodeEnd{})); }
  void fail(IoError error) { (void)node_.try_send(NodeItem(std::move(error))); }

  std::string written;
  bool ended_sending = false;
  bool fail_writes = false;

  OutboundKind kind() const override { return kind_; }
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    if (rest_.empty()) {
      auto item = co_await from_node_->recv();
      if (!item) co_return 0;
      if (auto* bytes = std::get_if<Bytes>(&*item)) {
        rest_ = std::move(*bytes);
      } else if (std::holds_alternative<NodeEnd>(*item)) {
        co_return 0;
      } else {
        co_return std::unexpected(std::get<IoError>(*item));
      }
    }
    // As much as fits; the rest comes with the next read.
    const std::size_t n = std::min(rest_.size(), buffer.size());
    std::copy_n(rest_.begin(), n, buffer.begin());
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes) override {
    if (fail_writes) co_return std::unexpected(IoError::from_errno(EPIPE));
    written.append(bytes.begin(), bytes.end());
    co_return std::expected<void, IoError>{};
  }
  asio::awaitable<void> end_sending() override {
    ended_sending = true;
    co_return;
  }

 private:
  OutboundKind kind_;
  rt::Sender<NodeItem> node_;
  std::unique_ptr<rt::Receiver<NodeItem>> from_node_;
  Bytes rest_;
};

const SocketAddr kRelaySource{IpAddr::v4(172, 19, 0, 2), 40000};
const SocketAddr kDestination{IpAddr::v4(93, 184, 216, 34), 443};

// What the application received, and how its connection was ended.
struct AppView {
  std::string data;
  std::vector<TcpCommandKind> ends;  // shutdown-write and close, in order
};
AppView view(const std::vector<kuvo_tun::TunTcpCommand>& commands) {
  AppView v;
  for (const auto& c : commands) {
    if (c.kind == TcpCommandKind::Data) {
      v.data.append(c.chunk.begin(), c.chunk.end());
    } else {
      v.ends.push_back(c.kind);
    }
  }
  return v;
}

struct Relay {
  Stepper step;
  StackEnd stack{kRelaySource, kDestination};
  FakeStream stream;
  TrafficTotals totals;
  kuvo_net::NodeBlockList blocked;
  RelayFlow flow;
  std::future<void> done;
  AppView app;

  explicit Relay(OutboundKind kind, TargetHost target = TargetHost(std::string("video.example")))
      : stream(kind), flow{kRelaySource, std::move(target), 443, &totals, &blocked} {}

  void start() { done = step.start(relay_tcp(*stack.conn, stream, flow, step.clock)); }
  bool finished() {
    step.settle();
    return done.wait_for(0s) == std::future_status::ready;
  }
  // Settles and collects what reached the application so far.
  void pump() {
    step.settle();
    const AppView more = view(stack.drain());
    app.data += more.data;
    app.ends.insert(app.ends.end(), more.ends.begin(), more.ends.end());
    step.settle();
  }
};

TEST(HalfCloseRelay, ApplicationFinishesFirstAndTheResponseStillArrives) {
  for (OutboundKind kind : {OutboundKind::Direct, OutboundKind::Hysteria2}) {
    SCOPED_TRACE(static_cast<int>(kind));
    kuvo_common::LogCapture log;
    Relay r(kind);
    r.start();
    r.stack.send("GET / HTTP/1.0\r\n\r\n");
    r.stack.finish();
    r.pump();
    EXPECT_EQ(r.stream.written, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(r.stream.ended_sending) << "the node did not see the end of data";
    EXPECT_FALSE(r.finished());

    r.stream.send("HTTP/1.0 200 OK\r\n\r\n");
    r.stream.send(std::string(40000, 'x'));
    r.stream.end();
    r.pump();
    ASSERT_TRUE(r.finished());
    EXPECT_EQ(r.app.data, "HTTP/1.0 200 OK\r\n\r\n" + std::string(40000, 'x'));
    EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::ShutdownWrite});
    EXPECT_EQ(r.totals.upload.load(), 18u);
    EXPECT_EQ(r.totals.download.load(), 19u + 40000u);
    EXPECT_THAT(log.messages(), Contains("172.19.0.2:40000: приложение закончило, отдано 18 Б"));
    EXPECT_THAT(log.messages(), Contains("172.19.0.2:40000: нода закончила, принято 40019 Б"));
  }
}

TEST(HalfCloseRelay, NodeFinishesFirstAndTheApplicationKeepsSending) {
  Relay r(OutboundKind::Direct);
  r.start();
  r.stream.send("hello");
  r.stream.end();
  r.pump();
  EXPECT_EQ(r.app.data, "hello");
  EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::ShutdownWrite});
  EXPECT_FALSE(r.finished()) << "the up direction was cut";

  r.stack.send("one");
  r.stack.send("two");
  r.pump();
  EXPECT_EQ(r.stream.written, "onetwo");
  r.stack.finish();
  r.pump();
  EXPECT_TRUE(r.finished());
  EXPECT_TRUE(r.stream.ended_sending);
  EXPECT_EQ(r.totals.upload.load(), 6u);
  EXPECT_EQ(r.totals.download.load(), 5u);
}

TEST(HalfCloseRelay, BrokenNodeReachesTheApplicationAsAReset) {
  kuvo_common::LogCapture log;
  Relay r(OutboundKind::Direct);
  r.start();
  r.stream.send("partial");
  r.stream.fail(IoError::from_errno(ECONNRESET));
  r.pump();
  EXPECT_TRUE(r.finished()) << "the relay waited for the application after resetting it";
  EXPECT_EQ(r.app.data, "partial");
  EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::Close});
  EXPECT_THAT(log.messages(), Contains(HasSubstr("172.19.0.2:40000: чтение из туннеля кончилось на 7 Б: ")));
}

TEST(HalfCloseRelay, FailedWriteToTheNode) {
  for (OutboundKind kind : {OutboundKind::Direct, OutboundKind::Naive, OutboundKind::Hysteria2}) {
    // The node still sends: the application is reset and the relay ends at once, the
    // read from the node that was waiting included.
    SCOPED_TRACE(static_cast<int>(kind));
    kuvo_common::LogCapture log;
    Relay r(kind);
    r.stream.fail_writes = true;
    r.start();
    r.stack.send("abc");
    r.pump();
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::Close});
    EXPECT_EQ(r.totals.upload.load(), 3u);
    EXPECT_THAT(log.messages(), Contains("172.19.0.2:40000: запись в туннель оборвалась на 3 Б"));
    EXPECT_THAT(log.messages(),
                Contains("172.19.0.2:40000 → video.example:443: запись наружу сломалась — сброс"));
  }
  {
    // The node has finished already: no reset, the relay just ends.
    Relay r(OutboundKind::Direct);
    r.start();
    r.stream.end();
    r.pump();
    r.stream.fail_writes = true;
    r.stack.send("abc");
    r.pump();
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::ShutdownWrite});
  }
}

TEST(HalfCloseRelay, BlockRefusalBeforeAnyByteIsLearnedForNames) {
  const IoError refusal = IoError::blocked_by_node();
  {
    kuvo_common::LogCapture log;
    Relay r(OutboundKind::Naive, TargetHost(std::string("Banned.Example")));
    r.start();
    r.stream.fail(refusal);
    r.pump();
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::Close});
    EXPECT_TRUE(r.blocked.is_blocked_name("banned.example"));
    EXPECT_THAT(log.messages(),
                Contains("Banned.Example:443: нода не проводит (список блокировки), запоминаю"));
  }
  {
    // After some bytes it is an ordinary failure.
    Relay r(OutboundKind::Naive, TargetHost(std::string("late.example")));
    r.start();
    r.stream.send("x");
    r.stream.fail(refusal);
    r.pump();
    EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::Close});
    EXPECT_FALSE(r.blocked.is_blocked_name("late.example"));
  }
  {
    // An address target has no name to learn.
    kuvo_common::LogCapture log;
    Relay r(OutboundKind::Naive, TargetHost(IpAddr::v4(1, 2, 3, 4)));
    r.start();
    r.stream.fail(refusal);
    r.pump();
    EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::Close});
    EXPECT_EQ(r.blocked.size(), 0u);
    EXPECT_THAT(log.messages(), ::testing::Not(Contains(HasSubstr("запоминаю"))));
  }
}

TEST(HalfCloseRelay, NaiveStreamGetsThirtySecondsOfSilenceAfterTheApplicationEnds) {
  kuvo_common::LogCapture log;
  Relay r(OutboundKind::Naive);
  r.start();
  r.stack.send("req");
  r.stack.finish();
  r.pump();
  EXPECT_FALSE(r.stream.ended_sending) << "a naive stream is never told the application's end";

  // Data keeps the stream alive: 20 s, then another 29.9 s.
  r.step.advance(20s);
  r.stream.send("more");
  r.pump();
  r.step.advance(29'900ms);
  r.pump();
  EXPECT_FALSE(r.finished());
  EXPECT_EQ(r.app.data, "more");
  r.step.advance(100ms);
  r.pump();
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::ShutdownWrite}) << "the idle end is an orderly one";
  EXPECT_THAT(
      log.messages(),
      Contains(
          "172.19.0.2:40000: чтение из туннеля кончилось на 4 Б: idle Naive response after application FIN"));
}

// The read from the node is already waiting when the application finishes: the limit
// must still start then, not only at the next read.
TEST(HalfCloseRelay, NaiveIdleLimitStartsWhileAReadIsWaiting) {
  Relay r(OutboundKind::Naive);
  r.start();
  r.pump();
  r.step.advance(5min);  // no limit yet
  r.stack.send("req");
  r.stack.finish();
  r.pump();
  r.step.advance(29'900ms);
  r.pump();
  EXPECT_FALSE(r.finished());
  r.step.advance(100ms);
  r.pump();
  ASSERT_TRUE(r.finished()) << "a silent node kept the stream open past the limit";
  EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::ShutdownWrite});
}

// The limit passes while the down direction waits for the application to take data
// (no write permit left): what was read still arrives, and the next read ends the
// stream in order instead of waiting on a silent node.
TEST(HalfCloseRelay, NaiveIdleLimitPassingWhileTheApplicationIsSlow) {
  kuvo_common::LogCapture log;
  Relay r(OutboundKind::Naive);
  r.start();
  r.stack.finish();
  r.step.settle();
  for (const char* piece : {"a", "b", "c", "d", "e"}) r.stream.send(piece);
  r.step.settle();  // four chunks queued, the fifth waits for a permit
  r.step.advance(31s);
  r.step.settle();
  EXPECT_FALSE(r.finished()) << "the relay ended while a chunk was still on its way";
  r.pump();
  r.pump();
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(r.app.data, "abcde");
  EXPECT_EQ(r.app.ends, std::vector{TcpCommandKind::ShutdownWrite});
  EXPECT_THAT(log.messages(),
              Contains(HasSubstr("кончилось на 5 Б: idle Naive response after application FIN")));
}

TEST(HalfCloseRelay, NoIdleLimitBeforeTheApplicationEnds) {
  Relay r(OutboundKind::Naive);
  r.start();
  r.pump();
  r.step.advance(10min);
  r.pump();
  EXPECT_FALSE(r.finished());
  r.stream.end();
  r.stack.finish();
  r.pump();
  EXPECT_TRUE(r.finished());
}

TEST(HalfCloseRelay, ApplicationGoneWhileTheNodeSends) {
  kuvo_common::LogCapture log;
  Relay r(OutboundKind::Direct);
  r.start();
  r.stack.shared->permits.close();  // the stack dropped the connection
  r.stream.send("late data");
  r.pump();
  EXPECT_THAT(log.messages(), Contains("172.19.0.2:40000: приложение ушло, принято 9 Б"));
  EXPECT_FALSE(r.finished());
  r.stack.finish();
  r.pump();
  EXPECT_TRUE(r.finished());
  EXPECT_TRUE(r.app.ends.empty());
}

TEST(HalfCloseRelay, DroppingTheRelayStopsBothDirections) {
  Relay r(OutboundKind::Naive);
  asio::cancellation_signal stop;
  auto done = asio::co_spawn(r.step.context, relay_tcp(*r.stack.conn, r.stream, r.flow, r.step.clock),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  r.stack.finish();
  r.pump();
  EXPECT_EQ(r.step.clock.sleepers(), 1u);  // the idle limit
  stop.emit(asio::cancellation_type::terminal);
  r.step.settle();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(r.step.clock.sleepers(), 0u);
}

// Wherever the down direction waits, dropping the relay ends it: in a read or on the
// application's write permits, with or without a naive idle limit running.
TEST(HalfCloseRelay, DroppingTheRelayEndsTheDownDirectionWhereverItWaits) {
  struct Case {
    OutboundKind kind;
    bool app_finished;  // for naive: the idle limit runs
    bool node_floods;   // more chunks than the application has permits for
  };
  const Case cases[] = {
      {OutboundKind::Direct, false, false}, {OutboundKind::Direct, false, true},
      {OutboundKind::Naive, false, false},  {OutboundKind::Naive, false, true},
      {OutboundKind::Naive, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.kind) << c.app_finished << c.node_floods);
    Relay r(c.kind);
    asio::cancellation_signal stop;
    auto done = asio::co_spawn(r.step.context, relay_tcp(*r.stack.conn, r.stream, r.flow, r.step.clock),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    r.step.settle();
    if (c.app_finished) r.stack.finish();
    if (c.node_floods) {
      for (const char* piece : {"a", "b", "c", "d", "e"}) r.stream.send(piece);
    }
    r.step.settle();
    ASSERT_NE(done.wait_for(0s), std::future_status::ready);
    stop.emit(asio::cancellation_type::terminal);
    r.step.settle();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(r.step.clock.sleepers(), 0u);
  }
}

}  // namespace
}  // namespace kuvo_core
