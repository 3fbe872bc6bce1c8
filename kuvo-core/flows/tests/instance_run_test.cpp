// The run task over a packet descriptor that stands in for the TUN device: what it
// starts, what ends with it, and the once-a-second statistics.
#include "kuvo-core/flows/instance_run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-tun/packet_builder.h"
#include "kuvo-tun/tcpip/ip_packet.h"
#include "kuvo-tun/tcpip/tcp_segment.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_core {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::LogLevel;
using kuvo_common::SocketAddr;
using kuvo_tun::build_udp_reply;
using kuvo_tun::open_tun_device;
namespace tcpip = kuvo_tun::tcpip;
namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;

class CapturedLog : public kuvo_common::LogSink {
 public:
  CapturedLog() { kuvo_common::install_log_sink(this, static_cast<int>(LogLevel::Info)); }
  ~CapturedLog() override { kuvo_common::install_log_sink(nullptr, 0); }
  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(LogLevel, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A SOCK_SEQPACKET pair keeps packet boundaries like the TUN descriptor. With our
// side shut for reading, every packet the stack writes fails with a broken pipe.
struct FakeTun {
  int stack_end = -1, test_end = -1;
  FakeTun() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    stack_end = fds[0];
    test_end = fds[1];
  }
  ~FakeTun() { ::close(test_end); }
  void inject(const std::vector<std::uint8_t>& packet) const {
    EXPECT_EQ(::send(test_end, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }
};

const IpAddr kTunnel = IpAddr::v4(10, 0, 0, 1);
const SocketAddr kApp{kTunnel, 40000};

const std::uint16_t kRefusedPort = 7001;

std::vector<std::uint8_t> udp_packet(std::uint16_t port) {
  std::vector<std::uint8_t> packet;
  const std::uint8_t payload[] = {1, 2, 3};
  EXPECT_TRUE(build_udp_reply(packet, kApp, {IpAddr::v4(127, 0, 0, 1), port}, payload, sizeof payload));
  return packet;
}

// Outbounds 0 direct, 1 reject; the refused port goes to the reject outbound.
std::shared_ptr<Instance> refusing_instance() {
  auto instance = std::make_shared<Instance>();
  instance->outbounds = {kuvo_transport::DirectOutbound{}, kuvo_transport::RejectOutbound{}};
  auto router = std::make_shared<kuvo_net::Router>();
  kuvo_net::Rule refused;
  refused.ports = {kRefusedPort};
  router->entries.push_back({refused, {kuvo_net::RouteAction::Route, 1}});
  router->final_action = {kuvo_net::RouteAction::Route, 0};
  instance->router = router;
  instance->dns.fake_ips = std::make_shared<kuvo_net::FakeIpStore>(kuvo_net::kDefaultFakePool, std::nullopt);
  return instance;
}

// A loopback UDP socket that takes datagrams and never answers: a session to it stays open.
struct SilentPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  bool received_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
};

// A bare ACK for a connection the stack does not know: it answers with a reset.
std::vector<std::uint8_t> stray_ack() {
  const SocketAddr far{IpAddr::v4(192, 0, 2, 9), 443};
  tcpip::TcpRepr ack;
  ack.src_port = kApp.port;
  ack.dst_port = far.port;
  ack.seq = tcpip::SeqNumber(1000);
  ack.ack = tcpip::SeqNumber(2000);
  ack.flags = tcpip::tcp_flags::kAck;
  ack.window = 0xffff;
  const std::size_t ip_len = tcpip::IpRepr::header_len(kApp.ip);
  std::vector<std::uint8_t> packet(ip_len + ack.header_len());
  tcpip::IpRepr::emit_header(packet, kApp.ip, far.ip, tcpip::kProtocolTcp, ack.header_len());
  const std::span<std::uint8_t> segment(packet.data() + ip_len, ack.header_len());
  ack.emit_header(segment);
  tcpip::TcpRepr::fill_checksum(segment, kApp.ip, far.ip);
  return packet;
}

// Counts how many of its tasks are alive.
struct Alive {
  std::shared_ptr<std::atomic<int>> count;
  explicit Alive(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
  Alive(Alive&& other) noexcept : count(std::move(other.count)) {}
  ~Alive() {
    if (count) --*count;
  }
};

asio::awaitable<void> forever(Alive alive) {
  rt::SystemClock clock;
  co_await clock.sleep_for(24h);
  (void)alive;
}

asio::awaitable<void> finishes_at_once() { co_return; }

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(RunInstance, StartsItsTasksAndStopsThemOnceWhenThePacketPathEnds) {
  ::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("KUVO_STATS");
  CapturedLog log;
  auto runtime = rt::Runtime::create(2);
  ASSERT_TRUE(runtime);
  FakeTun tun;
  ASSERT_EQ(::shutdown(tun.test_end, SHUT_RD), 0);
  auto device = open_tun_device((*runtime)->executor(), tun.stack_end);
  ASSERT_TRUE(device);

  const kuvo_test::TempDir dir("kuvo-run");
  const auto store_file = dir / "vpn_cache.fakeip";
  auto changed = std::make_shared<rt::Notify>();
  auto store = std::make_shared<kuvo_net::FakeIpStore>(kuvo_net::kDefaultFakePool, store_file,
                                                       [changed] { changed->notify_one(); });
  ASSERT_TRUE(store->allocate_fake_ip("example.com"));

  auto alive = std::make_shared<std::atomic<int>>(0);
  auto instance = refusing_instance();
  SilentPeer peer;
  std::vector<asio::awaitable<void>> outbound;
  outbound.push_back(forever(Alive(alive)));
  outbound.push_back(finishes_at_once());
  outbound.push_back(forever(Alive(alive)));
  auto [ended_tx, ended_rx] = rt::channel<RunEnded>(1);
  RunInputs inputs{.tunnel = {1500, kTunnel, 30},
                   .device = *device,
                   .instance = instance,
                   .outbound_tasks = std::move(outbound),
                   .fake_store = FakeStoreSaving{store, changed},
                   .run_ended = std::move(ended_tx),
                   .clock = nullptr};
  auto run = (*runtime)->spawn(run_instance(std::move(inputs)));

  tun.inject(udp_packet(kRefusedPort));  // its flow ends at once; the run goes on
  tun.inject(udp_packet(peer.port));
  ASSERT_TRUE(peer.received_within(5000));
  // The test's reference, the run's, and the one of the flow that stays.
  ASSERT_TRUE(eventually([&] { return instance.use_count() == 3 && alive->load() == 2; }));
  EXPECT_EQ(log.count_prefix("туннель поднят: 10.0.0.1/30, MTU 1500"), 1u);
  EXPECT_FALSE(std::filesystem::exists(store_file));

  tun.inject(stray_ack());  // the stack's reset meets a broken pipe: the packet path ends
  auto wait_end = [&ended_rx]() -> asio::awaitable<bool> {
    rt::SystemClock clock;
    auto got = co_await rt::with_timeout(clock, 10s, ended_rx.recv());
    co_return got.has_value() && got->has_value();
  };
  ASSERT_TRUE((*runtime)->block_on(wait_end()));
  // The store was saved before the notification; every task of the run was cancelled
  // (they end on their own strands right after).
  EXPECT_TRUE(std::filesystem::exists(store_file));
  EXPECT_TRUE(eventually([&] { return alive->load() == 0 && instance.use_count() == 1; }));
  EXPECT_EQ(log.count_prefix("туннель остановлен"), 1u);
  EXPECT_EQ(log.count_prefix("TUN: пакет не записан: "), 1u);
}

// The statistics tick is the only reason the idle stack would sleep on the clock.
TEST(RunInstance, StatisticsOneSetPerSecondOnlyWhenSwitchedOn) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "KUVO_STATS=" : "KUVO_STATS unset");
    if (on) {
      ::setenv("KUVO_STATS", "", 1);
    } else {
      ::unsetenv("KUVO_STATS");
    }
    CapturedLog log;
    auto runtime = rt::Runtime::create(2);
    ASSERT_TRUE(runtime);
    FakeTun tun;
    auto device = open_tun_device((*runtime)->executor(), tun.stack_end);
    ASSERT_TRUE(device);
    auto clock = std::make_shared<rt::ManualClock>();
    auto [ended_tx, ended_rx] = rt::channel<RunEnded>(1);
    RunInputs inputs{.tunnel = {1500, kTunnel, 30},
                     .device = *device,
                     .instance = std::make_shared<Instance>(),
                     .outbound_tasks = {},
                     .fake_store = {},
                     .run_ended = std::move(ended_tx),
                     .clock = clock};
    auto run = (*runtime)->spawn(run_instance(std::move(inputs)));
    ASSERT_TRUE(eventually([&] { return log.count_prefix("туннель поднят") == 1; }));

    if (!on) {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(clock->sleepers(), 0u);
      clock->advance(5s);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(log.count_prefix("тракт: "), 0u);
      continue;
    }
    // The first set comes at once, then one for every second that passes.
    for (std::size_t second = 1; second <= 3; ++second) {
      ASSERT_TRUE(
          eventually([&] { return log.count_prefix("тракт: кругов ") == second && clock->sleepers() == 1; }));
      clock->advance(1s);
    }
    ASSERT_TRUE(eventually([&] { return log.count_prefix("тракт: кругов ") == 4; }));
    EXPECT_EQ(log.count_prefix("тракт: соединений 0, "), 4u);
    EXPECT_EQ(log.count_prefix("тракт: образец датаграммы"), 0u);  // no datagram, no sample line
  }
  ::unsetenv("KUVO_STATS");
}

}  // namespace
}  // namespace kuvo_core
