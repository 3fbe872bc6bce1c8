// The counters endpoint on loopback: whole responses over real sockets, the head's
// read limit on a manual clock, and /ping's probes against local listeners.
#include "kuvo-engine/stats/stats_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/runtime.h"

namespace kuvoengine::stats {
namespace {

namespace rt = kuvo_common::runtime;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Sends `request` (blocking client) and reads until the server closes.
// Sends `request` and reads the answer to its end; `sent` is set once the request is out.
std::string ask(std::uint16_t port, const std::string& request, std::atomic<bool>* sent = nullptr) {
  asio::io_context io;
  tcp::socket s(io);
  for (int i = 0; i < 200; ++i) {
    asio::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    s = tcp::socket(io);
    std::this_thread::sleep_for(10ms);
  }
  asio::write(s, asio::buffer(request));
  if (sent) *sent = true;
  std::string out;
  asio::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string ok(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      body.size(), body);
}

// A handshake stand-in that times a plain request and answer, as the TLS client's
// first flight and the node's first answer would be.
class EchoHandshake final : public ProbeHandshake {
 public:
  asio::awaitable<void> run(tcp::socket& socket, const std::string&, ProbeTiming& timing) override {
    asio::error_code ec;
    char byte = 'h';
    // Stamped before the write: its completion may run long after the byte left (a busy
    // machine), and the node may have begun its pause by then.
    const auto sending = std::chrono::steady_clock::now();
    co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) timing.wrote(sending);
    const std::size_t n = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) timing.read(std::chrono::steady_clock::now());
  }
};

class StatsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*rt::Runtime::create(2));
    instance_ = std::make_shared<kuvo_core::Instance>();
    instance_->totals->upload = 1234;
    instance_->totals->download = 99;
    port_ = free_port();
  }

  StatsSettings settings(std::string secret = "") {
    StatsSettings s;
    s.listen = fmt::format("127.0.0.1:{}", port_);
    s.secret = std::move(secret);
    s.instance = instance_;
    return s;
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<kuvo_core::Instance> instance_;
  std::uint16_t port_ = 0;
};

TEST_F(StatsServer, AnswersEachRequestWholeAndCloses) {
  auto server = start_stats(runtime_->executor(), settings("tok"));
  ASSERT_TRUE(server);
  const std::string auth = "Authorization: Bearer tok\r\n";
  EXPECT_EQ(ask(port_, "GET /connections HTTP/1.1\r\n" + auth + "\r\n"),
            ok(R"({"uploadTotal":1234,"downloadTotal":99,"connections":[],"memory":0})"));
  const std::string empty_401 =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
      "close\r\n\r\n{}";
  EXPECT_EQ(ask(port_, "GET /connections HTTP/1.1\r\n\r\n"), empty_401);
  EXPECT_EQ(ask(port_, "GET /x HTTP/1.1\r\nAUTHORIZATION:Bearer tok \r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n{}");
  // Without a TLS client every target answers -1, and a bad one never connects.
  EXPECT_EQ(ask(port_, "GET /ping?t=127.0.0.1:1,nohost HTTP/1.1\r\n" + auth + "\r\n"), ok("[-1,-1]"));
  // A head that never ends is used as read once past the limit.
  EXPECT_EQ(ask(port_, "GET /connections " + std::string(9000, 'x') + auth), empty_401);
  EXPECT_EQ(ask(port_, "GET /connections HTTP/1.1\r\n" + auth + std::string(9000, 'x')),
            ok(R"({"uploadTotal":1234,"downloadTotal":99,"connections":[],"memory":0})"));
}

TEST_F(StatsServer, AbortedServerStopsAccepting) {
  auto server = start_stats(runtime_->executor(), settings());
  ASSERT_TRUE(server);
  EXPECT_EQ(ask(port_, "GET /ping HTTP/1.1\r\n\r\n"), ok("[]"));
  server->abort();
  std::this_thread::sleep_for(100ms);
  asio::io_context io;
  tcp::socket s(io);
  asio::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(StatsServer, ListensBeforeItsTaskRuns) {
  // A context nobody runs yet: the task cannot have started, and the port must already
  // take connections (a reload reports back before the workers get to the new task).
  asio::io_context io;
  auto server = start_stats(io.get_executor(), settings());
  ASSERT_TRUE(server);
  tcp::socket s(io);
  asio::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::write(s, asio::buffer(std::string_view("GET /ping HTTP/1.1\r\n\r\n")));
  std::thread runner([&] { io.run_for(5s); });
  std::string out;
  asio::read(s, asio::dynamic_buffer(out), ec);
  server->abort();
  runner.join();
  EXPECT_EQ(out, ok("[]"));
}

TEST_F(StatsServer, UnfinishedHeadIsClosedAfterFiveSecondsWithoutAnswer) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = settings();
  s.clock = clock;
  auto server = start_stats(runtime_->executor(), std::move(s));
  std::string answer;
  std::atomic<bool> sent{false};
  std::thread client([&] { answer = ask(port_, "GET /connections HTTP/1.1\r\n", &sent); });
  for (int i = 0; i < 2000 && (!sent || clock->sleepers() == 0); ++i) std::this_thread::sleep_for(5ms);
  // The limit counts from the last bytes read: let the server read what was sent (its
  // first wait may have begun before the bytes came) before the clock moves.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(4999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock->sleepers(), 1u) << "closed before the limit";
  clock->advance(1ms);
  client.join();
  EXPECT_EQ(answer, "");
}

// The sanitizers check memory through a pipe of their own: with no descriptor left they
// report faults that are not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST_F(StatsServer, AConnectionItCannotTakeIsRetriedAfterAPauseNotAtOnce) {
  if (kSanitized) GTEST_SKIP() << "no descriptor limit under the sanitizers";
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = settings();
  s.clock = clock;
  auto server = start_stats(runtime_->executor(), std::move(s));
  ASSERT_TRUE(server);
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // its descriptor exists before the limit drops
  // No descriptor left in this process: the server's accept fails with EMFILE and the
  // connection stays queued, so the listening socket stays readable.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  asio::error_code ec;
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  for (int i = 0; i < 400 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  const std::size_t pausing = clock->sleepers();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(pausing, 1u) << "the server retried at once instead of pausing";

  // Descriptors are back: once the pause is over the waiting connection is served.
  clock->advance(100ms);
  asio::write(client, asio::buffer(std::string_view("GET /ping HTTP/1.1\r\n\r\n")));
  std::string out;
  asio::read(client, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(out, ok("[]"));
}

TEST_F(StatsServer, OnlyOnLoopbackAndWarnsWhenItCannotBind) {
  kuvo_common::LogCapture log;
  auto s = settings();
  s.listen = "0.0.0.0:9090";
  EXPECT_FALSE(start_stats(runtime_->executor(), s));
  s.listen = "";
  EXPECT_FALSE(start_stats(runtime_->executor(), s));
  s.listen = "not-an-address:9090";
  auto server = start_stats(runtime_->executor(), s);
  ASSERT_TRUE(server);
  auto joined = runtime_->block_on(server->join());
  EXPECT_TRUE(joined);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "счётчики не поднялись на 0.0.0.0:9090: адрес не на loopback");
  EXPECT_EQ(lines[1], "счётчики не поднялись на not-an-address:9090: could not resolve to any address");
}

TEST_F(StatsServer, PingTimesFirstFlightAndRefusals) {
  // A node that answers, one that refuses, one that accepts and never answers.
  asio::io_context io;
  tcp::acceptor answering(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread node([&] {
    tcp::socket peer(io);
    answering.accept(peer);
    char byte;
    asio::read(peer, asio::buffer(&byte, 1));
    std::this_thread::sleep_for(30ms);
    asio::write(peer, asio::buffer(&byte, 1));
  });
  auto s = settings();
  s.handshakes = [] { return std::make_shared<EchoHandshake>(); };
  auto server = start_stats(runtime_->executor(), std::move(s));
  const auto body =
      ask(port_, fmt::format("GET /ping?t=127.0.0.1:{},127.0.0.1:{},127.0.0.1:{},x:+1 "
                             "HTTP/1.1\r\n\r\n",
                             answering.local_endpoint().port(), free_port(), silent.local_endpoint().port()));
  node.join();
  const auto json = body.substr(body.find("\r\n\r\n") + 4);
  ASSERT_EQ(json.front(), '[') << body;
  std::vector<long> values;
  for (std::size_t at = 1; at < json.size();) {
    std::size_t end = json.find_first_of(",]", at);
    values.push_back(std::stol(json.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(values.size(), 4u) << json;
  EXPECT_GE(values[0], 25) << "the first flight's round trip";
  EXPECT_GE(values[1], 0) << "a refusal is timed, not -1";
  EXPECT_EQ(values[2], -1) << "no answer to the first flight";
  EXPECT_EQ(values[3], -1);
}

}  // namespace
}  // namespace kuvoengine::stats
