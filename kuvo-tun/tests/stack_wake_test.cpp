// An idle stack task sleeps on one bell. These tests play the application's kernel
// on a packet descriptor that stands in for the TUN device and check that each kind
// of wake-up the bell stands for really gets the stack moving again: room a flow made
// in a full data channel, and a timer of the stack coming due. The stack's clock is a
// manual one, so nothing but the wake-up under test can unstick it.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-tun/stack.h"
#include "kuvo-tun/tcpip/ip_packet.h"
#include "kuvo-tun/tcpip/tcp_segment.h"
#include "kuvo-tun/tcpip/tests/stack_fixture.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
namespace rt = kuvo_common::runtime;
namespace tcp = tcpip::testing;
using namespace std::chrono_literals;
using namespace tcpip::tcp_flags;

const SocketAddr kApp{IpAddr::v4(10, 0, 0, 1), 40000};
const SocketAddr kFar{IpAddr::v4(192, 0, 2, 9), 80};
constexpr std::uint32_t kClientIss = 1000;
constexpr std::size_t kSegment = 1400;

// What the stack wrote toward the application: one TCP segment.
struct Segment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes payload;
};

class StackWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    app_ = fds[1];
    auto runtime = rt::Runtime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    auto device = open_tun_device(runtime_->executor(), fds[0]);
    ASSERT_TRUE(device);
    auto channels = make_packet_path_channels();
    channels.inputs.address = kApp.ip;
    channels.inputs.device = *device;
    channels.inputs.clock = clock_;
    connections_.emplace(std::move(channels.connections));
    sessions_.emplace(std::move(channels.sessions));
    stack_.emplace(runtime_->spawn(stack_task(std::move(channels.inputs))));
  }

  void TearDown() override {
    stack_.reset();
    conn_.reset();
    runtime_.reset();
    if (app_ >= 0) ::close(app_);
  }

  void inject(tcpip::TcpRepr repr, const Bytes& payload = {}) {
    repr.src_port = kApp.port;
    repr.dst_port = kFar.port;
    repr.payload = payload;
    const Bytes packet = tcp::build_packet(kApp.ip, kFar.ip, repr);
    ASSERT_EQ(::send(app_, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }

  // The next segment toward the application, or nothing within `limit`.
  std::optional<Segment> next(std::chrono::milliseconds limit) {
    pollfd p{app_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes packet(70000);
    const ssize_t n = ::recv(app_, packet.data(), packet.size(), 0);
    if (n <= 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    auto ip = tcpip::IpRepr::parse(packet);
    if (!ip) return std::nullopt;
    auto repr = tcpip::TcpRepr::parse(ip->payload, ip->src, ip->dst);
    if (!repr) return std::nullopt;
    return Segment{repr->seq.value(), repr->ack.value(), repr->flags, repr->window,
                   Bytes(repr->payload.begin(), repr->payload.end())};
  }

  // Opens a connection from the application and takes its flow side. Returns the
  // stack's first sequence number after the SYN; `window_` is the one it offered.
  std::uint32_t open() {
    inject(tcp::syn(kClientIss, 1460, std::nullopt, 0xffff));
    auto syn_ack = next(5000ms);
    EXPECT_TRUE(syn_ack && syn_ack->flags == (kSyn | kAck));
    if (!syn_ack) return 0;
    window_ = syn_ack->window;
    inject(tcp::seg(kAck, kClientIss + 1, syn_ack->seq + 1));
    auto take = [this]() -> asio::awaitable<std::optional<TunTcpConn>> {
      auto next_conn = co_await rt::with_timeout(real_clock_, 5s, connections_->recv());
      co_return next_conn ? std::move(*next_conn) : std::nullopt;
    };
    auto conn = runtime_->block_on(take());
    EXPECT_TRUE(conn);
    if (conn) conn_.emplace(std::move(*conn));
    return syn_ack->seq + 1;
  }

  // The chunks waiting in the flow's data channel, up to four, without waiting long.
  Bytes drain_flow() {
    auto read = [this]() -> asio::awaitable<Bytes> {
      Bytes got;
      for (;;) {
        auto chunk = co_await rt::with_timeout(real_clock_, 500ms, conn_->read_chunk());
        if (!chunk || !*chunk) break;
        got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
      }
      co_return got;
    };
    return runtime_->block_on(read());
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::SystemClock real_clock_;
  int app_ = -1;
  std::uint32_t window_ = 0;
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<rt::Receiver<TunTcpConn>> connections_;
  std::optional<rt::Receiver<TunUdpSession>> sessions_;
  std::optional<rt::Task<void>> stack_;
  std::optional<TunTcpConn> conn_;
};

TEST_F(StackWakeTest, RoomMadeInAFullDataChannelMovesTheRestAndReopensTheWindow) {
  const std::uint32_t stack_seq = open();
  ASSERT_TRUE(conn_);
  // Send what the stack's window allows until it closes: the data channel fills and
  // the rest waits in the socket, so the stack sleeps until the flow reads.
  const Bytes data = tcp::pattern(1 << 20);
  std::size_t sent = 0, acked = 0;
  std::uint32_t window = window_;
  for (;;) {
    while (sent < acked + window && sent < data.size()) {
      const std::size_t n = std::min({kSegment, acked + window - sent, data.size() - sent});
      const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(sent),
                        data.begin() + static_cast<std::ptrdiff_t>(sent + n));
      inject(tcp::seg(kAck | kPsh, kClientIss + 1 + static_cast<std::uint32_t>(sent), stack_seq), piece);
      sent += n;
    }
    auto ack = next(300ms);
    if (!ack) break;  // no more acknowledgements: the stack has stopped taking bytes
    acked = ack->ack - (kClientIss + 1);
    window = ack->window;
  }
  ASSERT_EQ(window, 0u) << "the window should have closed with the data channel full";
  ASSERT_EQ(acked, sent);
  ASSERT_LT(sent, data.size());

  // The flow takes what waits in its channel: the stack, woken by that read alone,
  // moves the socket's bytes on and tells the application its window is open again.
  Bytes received = drain_flow();
  auto update = next(5000ms);
  ASSERT_TRUE(update) << "the stack did not wake up for the room the flow made";
  EXPECT_GT(update->window, 0u);
  for (Bytes more = drain_flow(); !more.empty(); more = drain_flow()) {
    received.insert(received.end(), more.begin(), more.end());
  }
  EXPECT_EQ(received.size(), sent);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

TEST_F(StackWakeTest, AnIdleStackResendsWhenItsTimerComesDue) {
  const std::uint32_t stack_seq = open();
  ASSERT_TRUE(conn_);
  auto write = [this]() -> asio::awaitable<bool> { co_return co_await conn_->write_chunk(TcpChunk(100, 7)); };
  ASSERT_TRUE(runtime_->block_on(write()));
  auto first = next(5000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, stack_seq);
  EXPECT_EQ(first->payload.size(), 100u);

  // Unacknowledged and nothing else happening: only the retransmission timer, through
  // the clock, can wake the stack now.
  EXPECT_FALSE(next(200ms));
  clock_->advance(5s);
  auto again = next(5000ms);
  ASSERT_TRUE(again) << "no retransmission after the timer came due";
  EXPECT_EQ(again->seq, stack_seq);
  EXPECT_EQ(again->payload, Bytes(100, 7));
}

// With the counters on: the counters' own ticks are not idle wake-ups.
class StackCountersTest : public StackWakeTest {
 protected:
  void SetUp() override {
    ::setenv("KUVO_STATS", "", 1);
    StackWakeTest::SetUp();
    // The loop's first pass reports at once; the ticks count from there, so the clock
    // must not move before it.
    ASSERT_FALSE(report(0).empty());
  }
  void TearDown() override {
    StackWakeTest::TearDown();
    ::unsetenv("KUVO_STATS");
  }

  // Moves the stack's clock to the next counters' tick and returns that tick's report.
  std::vector<std::string> next_report() {
    clock_->advance(1s);
    return report(++reports_);
  }

  // The lines of the n-th report (0: the one of the loop's first pass), waiting for it.
  std::vector<std::string> report(std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::size_t starts = 0;
      for (const auto& line : log_.messages()) {
        if (line.starts_with("тракт: кругов ")) ++starts;
        if (starts == n + 1 && line.starts_with("тракт: ")) lines.push_back(line);
      }
      if (lines.size() >= 3) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  // The part of a report line after `label`, up to its end.
  static std::string counter(const std::vector<std::string>& report, std::string_view label) {
    for (const auto& line : report)
      if (const auto at = line.find(label); at != std::string::npos) return line.substr(at + label.size());
    return "(no " + std::string(label) + ")";
  }

  kuvo_common::LogCapture log_;
  std::size_t reports_ = 0;
};

TEST_F(StackCountersTest, TicksOfAnIdleStackAreNotIdleWakeUps) {
  for (int second = 0; second < 3; ++second) {
    const auto report = next_report();
    ASSERT_FALSE(report.empty()) << "no report at tick " << second;
    EXPECT_NE(report[0].find(", вхолостую 0,"), std::string::npos) << report[0];
  }
}

TEST_F(StackCountersTest, BufferRefusalsAreFullBuffersNotPartialCopies) {
  open();
  ASSERT_TRUE(conn_);
  (void)next_report();  // the one that covers the opening
  // One chunk larger than the socket's send buffer: the pass copies what fits and the
  // rest waits at the head of the queue. That pass filled the buffer; it was not refused.
  auto write = [this]() -> asio::awaitable<bool> {
    co_return co_await conn_->write_chunk(TcpChunk(200000, 7));
  };
  ASSERT_TRUE(runtime_->block_on(write()));
  ASSERT_TRUE(next(5000ms)) << "the stack sent nothing of the chunk";
  EXPECT_EQ(counter(next_report(), "отказов буфера "), "0");
  // The application acknowledges nothing, so the next pass finds the buffer full with the
  // rest still waiting: that one is a refusal.
  EXPECT_NE(counter(next_report(), "отказов буфера "), "0");
}

}  // namespace
}  // namespace kuvo_tun
