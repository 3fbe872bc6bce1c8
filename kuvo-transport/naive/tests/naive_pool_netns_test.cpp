// The naive client's pool, keeper and set-up over the real TLS step, in a namespace of
// its own: nghttpx (HTTP/2 proxy mode, test certificate) in front of the node fixture, a
// refused port, an address that swallows every packet, and a proxy that stops answering.
#include <gtest/gtest.h>

#include <signal.h>

#include <asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/direct.h"
#include "kuvo-transport/naive/keeper.h"
#include "kuvo-transport/naive/naive_stream.h"
#include "kuvo-transport/naive/naive_tls.h"
#include "kuvo-transport/naive/pool.h"
#include "kuvo-transport/naive/setup.h"
#include "kuvo-transport/naive/setup_texts.h"
#include "kuvo-transport/naive/tests/loopback_peers.h"
#include "tests/lib/child_processes.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineResult;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;
using testing::echo_server;
using testing::make_test_certs;
using testing::wait_listening;

constexpr std::uint16_t kEchoPort = 9007;
const kuvo_common::TargetHost kEcho(kuvo_common::IpAddr::v4(127, 0, 0, 1));

// Sends `size` bytes on the stream and reads the echo back; true when it came back whole.
asio::awaitable<bool> echo_through(NaiveStream& stream, std::size_t size, std::uint8_t salt) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + salt);
  for (std::size_t at = 0; at < size;) {
    auto n = co_await stream.write_some(std::span(out).subspan(at));
    if (!n) co_return false;
    at += *n;
  }
  Bytes back, buf(65536);
  while (back.size() < size) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return false;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back == out;
}

struct NaivePoolNetnsTest : ::testing::Test {
  kuvo_test::TempDir temp{"naive-pool"};
  std::string dir = temp.path().string();
  std::unique_ptr<kuvo_test::Netns> ns;
  kuvo_test::Child node, proxy;
  std::optional<kuvo_test::EnterNetns> in;
  std::unique_ptr<rt::Runtime> runtime;
  rt::SystemClock clock;
  kuvo_common::LogCapture log;
  std::mutex mutex;
  std::vector<SteadyTime> tcp_connects;  // when each attempt began its TCP connect
  std::vector<SteadyTime> tls_done;      // when each TLS handshake ended
  std::shared_ptr<NaiveClient> client;

  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root for namespaces";
    ns = kuvo_test::Netns::create("naivepool").value();
    ASSERT_TRUE(make_test_certs(dir));
  }
  void TearDown() override {
    signal_proxy(SIGCONT);
    client.reset();
    runtime.reset();
    in.reset();
  }

  // nghttpx in front of the node fixture (answering 200), plus an echo server.
  void start_node(const std::vector<std::string>& proxy_options = {}) {
    std::ofstream(dir + "/scenario.json") << R"({"status": 200})";
    node = ns->start({"/usr/bin/python3", "tests/fixtures/naive_node.py", "--listen", "127.0.0.1:8081",
                      "--scenario", dir + "/scenario.json", "--log", dir + "/heads.jsonl"});
    std::vector<std::string> argv{
        "nghttpx",          "-s",          "--conf=/dev/null", "-f127.0.0.1,8443",
        "-b127.0.0.1,8081", "--workers=1", "--no-via",         "--errorlog-file=" + dir + "/nghttpx.log"};
    argv.insert(argv.end(), proxy_options.begin(), proxy_options.end());
    argv.insert(argv.end(), {dir + "/good.key", dir + "/good.pem"});
    proxy = ns->start(argv);
    enter();
    ASSERT_TRUE(wait_listening(8081));
    ASSERT_TRUE(wait_listening(8443));
    const auto ex = rt::worker_executor(runtime->executor());
    asio::co_spawn(ex,
                   echo_server(asio::ip::tcp::acceptor(ex, {asio::ip::make_address("127.0.0.1"), kEchoPort})),
                   asio::detached);
  }

  // nghttpx answers from worker processes of its own: the signal goes to them too.
  void signal_proxy(int signal) {
    if (proxy.pid() <= 0) return;
    for (pid_t child : kuvo_test::children_of(proxy.pid())) ::kill(child, signal);
    ::kill(proxy.pid(), signal);
  }

  // The test thread and the runtime's workers (made here) open their sockets in the namespace.
  void enter() {
    in.emplace(*ns);
    ASSERT_TRUE(in->ok());
    runtime = rt::Runtime::create(2).value();
  }

  void make_client(kuvo_common::SocketAddr node_address) {
    NaiveSettings settings;
    settings.node = node_address;
    settings.server_name = "localhost";
    settings.insecure = true;
    settings.authorization = "Basic dTpw";
    TcpConnect counted = [this](kuvo_common::SocketAddr address) {
      {
        std::lock_guard lock(mutex);
        tcp_connects.push_back(std::chrono::steady_clock::now());
      }
      return connect_direct(address);
    };
    TlsConnect inner = naive_tls_connect(naive_tls_config(settings).value(), &clock);
    TlsConnect timed = [this, inner](asio::ip::tcp::socket socket, std::string name,
                                     std::shared_ptr<ConnActivity> activity) {
      return timed_tls(this, inner, std::move(socket), std::move(name), std::move(activity));
    };
    client = std::make_shared<NaiveClient>(settings, runtime->executor(), &clock, std::move(timed),
                                           std::move(counted));
  }

  static asio::awaitable<EngineResult<TlsSession>> timed_tls(NaivePoolNetnsTest* self, TlsConnect inner,
                                                             asio::ip::tcp::socket socket, std::string name,
                                                             std::shared_ptr<ConnActivity> activity) {
    auto session = co_await inner(std::move(socket), std::move(name), std::move(activity));
    std::lock_guard lock(self->mutex);
    self->tls_done.push_back(std::chrono::steady_clock::now());
    co_return session;
  }

  std::vector<SteadyTime> connects() {
    std::lock_guard lock(mutex);
    return tcp_connects;
  }

  std::size_t logged(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& message : log.messages()) n += message.starts_with(prefix);
    return n;
  }
  bool wait_logged(std::string_view prefix, std::size_t count, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (logged(prefix) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return logged(prefix) >= count;
  }

  EngineResult<NaiveConnection> establish() {
    auto out = runtime->block_on(
        [](NaiveClient* c) -> asio::awaitable<std::optional<EngineResult<NaiveConnection>>> {
          co_return co_await establish_connection(c);
        }(client.get()));
    return std::move(*out);
  }
};

TEST_F(NaivePoolNetnsTest, KeeperWarmsTwoConnectionsALittleApart) {
  start_node();
  make_client({kuvo_common::IpAddr::v4(127, 0, 0, 1), 8443});
  rt::Task<void> keeper = rt::spawn(runtime->executor(), naive_keeper(client));
  ASSERT_TRUE(wait_logged("naive: соединение поднято (сессия ", 2, 10s));
  const auto times = connects();
  ASSERT_EQ(times.size(), 2u);
  std::vector<SteadyTime> handshakes;
  {
    std::lock_guard lock(mutex);
    handshakes = tls_done;
  }
  ASSERT_GE(handshakes.size(), 1u);
  // Slot 1's set-up leaves 400-899 ms after slot 0's has finished (its HTTP/2 handshake
  // follows the TLS one by a round trip; the rest is slack for a loaded machine).
  EXPECT_GE(times[1] - handshakes[0], 400ms);
  EXPECT_LE(times[1] - handshakes[0], 1100ms);
}

TEST_F(NaivePoolNetnsTest, StreamOverTheNodesLimitMovesToAFreshConnectionInItsSlot) {
  start_node({"--frontend-http2-max-concurrent-streams=1"});
  make_client({kuvo_common::IpAddr::v4(127, 0, 0, 1), 8443});
  rt::Task<void> keeper = rt::spawn(runtime->executor(), naive_keeper(client));
  ASSERT_TRUE(wait_logged("naive: соединение поднято (сессия ", 2, 10s));

  struct Outcome {
    bool first_two = false, third = false, first_two_again = false;
    std::chrono::steady_clock::duration third_open{};
    std::shared_ptr<NaiveConnState> before, after;
  };
  auto out = runtime->block_on([](std::shared_ptr<NaiveClient> c) -> asio::awaitable<Outcome> {
    Outcome o;
    auto s1 = co_await open_naive_stream(c, kEcho, kEchoPort);
    auto s2 = co_await open_naive_stream(c, kEcho, kEchoPort);
    if (!s1 || !s2) co_return o;
    o.first_two = co_await echo_through(**s1, 1 << 20, 1);
    if (o.first_two) o.first_two = co_await echo_through(**s2, 1 << 20, 2);
    {
      auto held = co_await c->pool().slot(0).lock.lock();
      o.before = c->pool().slot(0).connection->conn.state;
    }
    const auto start = std::chrono::steady_clock::now();
    auto s3 = co_await open_naive_stream(c, kEcho, kEchoPort);
    o.third_open = std::chrono::steady_clock::now() - start;
    if (!s3) co_return o;
    {
      auto held = co_await c->pool().slot(0).lock.lock();
      o.after = c->pool().slot(0).connection->conn.state;
    }
    o.third = co_await echo_through(**s3, 1 << 20, 3);
    o.first_two_again = co_await echo_through(**s1, 1 << 20, 4);
    if (o.first_two_again) o.first_two_again = co_await echo_through(**s2, 1 << 20, 5);
    co_return o;
  }(client));
  EXPECT_TRUE(out.first_two);
  EXPECT_TRUE(out.third) << "the third stream runs on a fresh connection";
  EXPECT_TRUE(out.first_two_again) << "the first two streams go on intact";
  // Slot 0's connection took no third stream within 1.5 s: closed, parked, replaced.
  EXPECT_GE(out.third_open, 1500ms);
  ASSERT_TRUE(out.before && out.after);
  EXPECT_NE(out.before, out.after);
  EXPECT_TRUE(out.before->closed);
  EXPECT_EQ(connects().size(), 3u);
}

TEST_F(NaivePoolNetnsTest, NodeSilentAfterAPingIsClosed) {
  start_node();
  make_client({kuvo_common::IpAddr::v4(127, 0, 0, 1), 8443});
  auto made = establish();
  ASSERT_TRUE(made.has_value()) << kuvo_common::fmt_engine_error(made.error());
  signal_proxy(SIGSTOP);
  // Frames the proxy sent before it stopped (its settings acknowledgement) may still be on
  // their way; one that arrived after the ping would rightly vouch for the node.
  for (auto seen = made->state->activity->bytes_received.load();;) {
    std::this_thread::sleep_for(200ms);
    const auto now_seen = made->state->activity->bytes_received.load();
    if (now_seen == seen) break;
    seen = now_seen;
  }
  made->state->probe_requested_ms = clock.stamp_millis();
  ASSERT_TRUE(made->state->request_ping(PingRequest{0ns, false}));
  ASSERT_TRUE(wait_logged("naive: от ноды тишина ", 1, 5s)) << ::testing::PrintToString(log.messages());
  for (const auto& message : log.messages()) {
    if (message.starts_with("naive: от ноды тишина ")) {
      EXPECT_TRUE(message.ends_with("ms после пинга — соединение мёртвое, закрываем")) << message;
    }
  }
  EXPECT_TRUE(made->state->closed);
}

TEST_F(NaivePoolNetnsTest, RefusedPortIsTriedOnce) {
  enter();
  kuvo_test::Child capture =
      ns->start({"sh", "-c",
                 "exec tcpdump -i lo -n -l 'tcp dst port 8999 and tcp[tcpflags] & tcp-syn != 0' >" + dir +
                     "/syn.txt 2>" + dir + "/tcpdump.err"});
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream err(dir + "/tcpdump.err");
    std::stringstream text;
    text << err.rdbuf();
    listening = text.str().find("listening on") != std::string::npos;
  }
  ASSERT_TRUE(listening);
  make_client({kuvo_common::IpAddr::v4(127, 0, 0, 1), 8999});
  auto made = establish();
  ASSERT_FALSE(made.has_value());
  ASSERT_NE(made.error().io_error(), nullptr) << kuvo_common::fmt_engine_error(made.error());
  EXPECT_EQ(made.error().io_error()->kind(), kuvo_common::IoErrorKind::ConnectionRefused);
  std::this_thread::sleep_for(1500ms);  // a second attempt would have left by now
  capture.stop();
  std::ifstream syns(dir + "/syn.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(syns, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(connects().size(), 1u);
}

TEST_F(NaivePoolNetnsTest, SilentAddressGetsASecondAttemptAfterAboutASecond) {
  // Frames for 10.77.0.2 leave through a veth pair to a hardware address nobody has and
  // vanish: no answer, no refusal, no unreachable host.
  ASSERT_EQ(ns->run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
  ASSERT_EQ(ns->run({"ip", "addr", "add", "10.77.0.1/24", "dev", "v0"}), 0);
  ASSERT_EQ(ns->run({"ip", "link", "set", "v0", "up"}), 0);
  ASSERT_EQ(ns->run({"ip", "link", "set", "v1", "up"}), 0);
  ASSERT_EQ(ns->run({"ip", "neigh", "add", "10.77.0.2", "lladdr", "02:00:00:00:77:02", "dev", "v0", "nud",
                     "permanent"}),
            0);
  enter();
  make_client({kuvo_common::IpAddr::v4(10, 77, 0, 2), 443});
  // The spare attempt's wait runs from the set-up's start; the first attempt's connect
  // comes a little later, after its task was scheduled (on a loaded machine, some
  // milliseconds later).
  const SteadyTime began = std::chrono::steady_clock::now();
  auto made = establish();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().detail(), kConnectLimitText);
  EXPECT_EQ(logged("naive: первая попытка не удалась: " +
                   kuvo_common::fmt_engine_error(kuvo_common::EngineError::timeout(kConnectLimitText))),
            1u)
      << ::testing::PrintToString(log.messages());
  const auto times = connects();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - began, 1200ms);
  // Slack for a loaded machine (a parallel test run once took just over 2 s); a second
  // attempt timed from the 8 s connect limit would still be caught.
  EXPECT_LE(times[1] - times[0], 3000ms);
}

}  // namespace
}  // namespace kuvo_transport::naive
