// The run task over a packet descriptor that stands in for the TUN device: what it
// starts, what ends with it, and the once-a-second statistics.
#include "kuvo-tun/run_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-tun/packet_builder.h"
#include "kuvo-tun/tcpip/checksum.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::LogLevel;
using kuvo_common::SocketAddr;
namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;

// Collects messages from the runtime's threads while the test reads them, hence the mutex. The
// sink is global: the constructor installs this object and the destructor removes it, so only one
// should exist at a time.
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
  // Returns a copy made under the lock, so count_prefix can walk it while other threads go on
  // logging.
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
  // Closes the test's end only; stack_end is handed to open_tun_device.
  ~FakeTun() { ::close(test_end); }
  void inject(const std::vector<std::uint8_t>& packet) const {
    EXPECT_EQ(::send(test_end, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }
};

const IpAddr kTunnel = IpAddr::v4(10, 0, 0, 1);
const SocketAddr kApp{kTunnel, 40000};

// Uses the reply builder for the opposite direction, with the application as source. The port
// becomes the session's destination port, by which RecordingFlows tells the packets apart.
std::vector<std::uint8_t> udp_packet(std::uint16_t port) {
  std::vector<std::uint8_t> packet;
  const std::uint8_t payload[] = {1, 2, 3};
  EXPECT_TRUE(build_udp_reply(packet, kApp, {IpAddr::v4(192, 0, 2, 9), port}, payload, sizeof payload));
  return packet;
}

// A bare ACK for a connection the stack does not know: it answers with a reset.
std::vector<std::uint8_t> stray_ack() {
  std::vector<std::uint8_t> packet;
  const SocketAddr far{IpAddr::v4(192, 0, 2, 9), 443};
  EXPECT_TRUE(build_tcp_reset(packet, kApp, far, 1000, 2000));
  // The TCP header starts at byte 20, after an IPv4 header without options, and its flags are at
  // offset 13: 20 + 13 = 33. Writing 0x10 leaves ACK alone and drops the reset flag.
  packet[33] = 0x10;
  // The TCP checksum, at 20 + 16 = 36, must be zero while the new sum is taken. The IP header's
  // own checksum stays valid because none of its bytes change.
  packet[36] = packet[37] = 0;
  tcpip::Checksum sum;
  tcpip::add_pseudo_header(sum, kApp.ip, far.ip, 6, 20);
  sum.add({packet.data() + 20, 20});
  tcpip::store_u16(packet.data() + 36, sum.finish());
  return packet;
}

// Counts how many of its tasks are alive.
struct Alive {
  std::shared_ptr<std::atomic<int>> count;
  explicit Alive(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
  // Moving hands the count over and leaves the source null, so its destructor subtracts nothing.
  // One guard counts as one however often it is moved.
  Alive(Alive&& other) noexcept : count(std::move(other.count)) {}
  ~Alive() {
    if (count) --*count;
  }
};

// The guard is a parameter, so it is counted from the moment the coroutine is created, even before
// it first runs, until its frame is destroyed. Cancelling the task therefore lowers the count.
asio::awaitable<void> forever(Alive alive) {
  rt::SystemClock clock;
  co_await clock.sleep_for(24h);
  (void)alive;
}

asio::awaitable<void> finishes_at_once() { co_return; }

class RecordingFlows : public FlowStarter {
 public:
  explicit RecordingFlows(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) {}
  asio::awaitable<void> tcp_flow_task(TunTcpConn) override { co_return; }
  asio::awaitable<void> udp_flow(TunUdpSession session) override {
    {
      // The lock has its own block so that it is released before the co_await below, which
      // suspends for as long as the flow lives.
      std::lock_guard lock(mutex_);
      ports_.push_back(session.dst.port);
    }
    // Thrown after the port is recorded but before a guard exists: 7001 shows up in ports() and
    // adds nothing to the alive count.
    if (session.dst.port == 7001) throw std::runtime_error("a failing flow");
    Alive guard(alive_);  // named: g++ 12 destroys owning temporaries of a co_await twice
    co_await forever(std::move(guard));
  }
  std::vector<std::uint16_t> ports() {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
  std::mutex mutex_;
  std::vector<std::uint16_t> ports_;
};

// Polls for about five seconds, 500 rounds of 10 ms, and checks once more at the end. The
// predicate runs on the test's thread, so what it reads must be atomic or locked.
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
  // Declared before the runtime and so destroyed after it: tasks may still log while the runtime
  // shuts down.
  CapturedLog log;
  auto runtime = rt::Runtime::create(2);
  ASSERT_TRUE(runtime);
  FakeTun tun;
  // With SIGPIPE ignored above, writing to this shut peer gives the stack an error instead of
  // killing the process.
  ASSERT_EQ(::shutdown(tun.test_end, SHUT_RD), 0);
  auto device = open_tun_device((*runtime)->executor(), tun.stack_end);
  ASSERT_TRUE(device);

  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kuvo-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto store_file = dir / "vpn_cache.fakeip";
  auto changed = std::make_shared<rt::Notify>();
  auto store = std::make_shared<kuvo_net::FakeIpStore>(kuvo_net::kDefaultFakePool, store_file,
                                                       [changed] { changed->notify_one(); });
  // Gives the store an unsaved change before the run starts; the callback only signals changed and
  // writes nothing itself.
  ASSERT_TRUE(store->allocate_fake_ip("example.com"));

  auto alive = std::make_shared<std::atomic<int>>(0);
  auto flows = std::make_shared<RecordingFlows>(alive);
  std::vector<asio::awaitable<void>> outbound;
  outbound.push_back(forever(Alive(alive)));
  // An outbound task that ends by itself must not end the run, so one sits between two that stay.
  outbound.push_back(finishes_at_once());
  outbound.push_back(forever(Alive(alive)));
  auto [ended_tx, ended_rx] = rt::channel<RunEnded>(1);
  RunInputs inputs{{1500, kTunnel, 30}, *device, flows, std::move(outbound), FakeStoreSaving{store, changed},
                   std::move(ended_tx), nullptr};
  auto run = (*runtime)->spawn(run_instance(std::move(inputs)));

  tun.inject(udp_packet(7001));  // its flow fails; the run goes on
  tun.inject(udp_packet(7002));
  // Three guards remain: two from the lasting outbound tasks and one from the flow for port 7002.
  // The failed flow and the finished task hold none.
  ASSERT_TRUE(eventually([&] { return flows->ports().size() == 2 && alive->load() == 3; }));
  EXPECT_EQ(log.count_prefix("туннель поднят: 10.0.0.1/30, MTU 1500"), 1u);
  // The change is still only in memory, so the file found after the end must have been written
  // while the run was stopping.
  EXPECT_FALSE(std::filesystem::exists(store_file));

  tun.inject(stray_ack());  // the stack's reset meets a broken pipe: the packet path ends
  auto wait_end = [&ended_rx]() -> asio::awaitable<bool> {
    rt::SystemClock clock;
    auto got = co_await rt::with_timeout(clock, 10s, ended_rx.recv());
    // Two separate failures are ruled out: the outer value is missing after a timeout, the inner
    // one if the channel closed without a message.
    co_return got.has_value() && got->has_value();
  };
  ASSERT_TRUE((*runtime)->block_on(wait_end()));
  // The store was saved before the notification; every task of the run was cancelled
  // (they end on their own strands right after).
  EXPECT_TRUE(std::filesystem::exists(store_file));
  EXPECT_TRUE(eventually([&] { return alive->load() == 0; }));
  EXPECT_EQ(log.count_prefix("туннель остановлен"), 1u);
  // Exactly one failed write and one stop are logged, so the shutdown did not run twice.
  EXPECT_EQ(log.count_prefix("TUN: пакет не записан: "), 1u);
  EXPECT_EQ(flows->ports(), (std::vector<std::uint16_t>{7001, 7002}));
  std::filesystem::remove_all(dir);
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
    // Created anew for each pass, so the counts start from zero.
    CapturedLog log;
    auto runtime = rt::Runtime::create(2);
    ASSERT_TRUE(runtime);
    FakeTun tun;
    auto device = open_tun_device((*runtime)->executor(), tun.stack_end);
    ASSERT_TRUE(device);
    // Time moves only through advance(), so the ticks do not depend on how fast the machine is.
    auto clock = std::make_shared<rt::ManualClock>();
    auto [ended_tx, ended_rx] = rt::channel<RunEnded>(1);
    RunInputs inputs{{1500, kTunnel, 30},
                     *device,
                     std::make_shared<RecordingFlows>(std::make_shared<std::atomic<int>>()),
                     {},
                     {},
                     std::move(ended_tx),
                     clock};
    auto run = (*runtime)->spawn(run_instance(std::move(inputs)));
    ASSERT_TRUE(eventually([&] { return log.count_prefix("туннель поднят") == 1; }));

    if (!on) {
      // Real time passes here so that a tick started by mistake could show up, either as a sleeper
      // or, after the five-second jump, as a logged line.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(clock->sleepers(), 0u);
      clock->advance(5s);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(log.count_prefix("тракт: "), 0u);
      continue;
    }
    // The first set comes at once, then one for every second that passes.
    for (std::size_t second = 1; second <= 3; ++second) {
      // Waiting for the sleeper matters as much as the line count: if the clock moved before the
      // task had gone to sleep, its sleep would start from the later time and that second's set
      // would be missing.
      ASSERT_TRUE(
          eventually([&] { return log.count_prefix("тракт: кругов ") == second && clock->sleepers() == 1; }));
      clock->advance(1s);
    }
    // One set at the start plus one for each of the three advances makes four.
    ASSERT_TRUE(eventually([&] { return log.count_prefix("тракт: кругов ") == 4; }));
    EXPECT_EQ(log.count_prefix("тракт: соединений 0, "), 4u);
    EXPECT_EQ(log.count_prefix("тракт: образец датаграммы"), 0u);  // no datagram, no sample line
  }
  ::unsetenv("KUVO_STATS");
}

}  // namespace
}  // namespace kuvo_tun
