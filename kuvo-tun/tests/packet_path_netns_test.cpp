// The packet path end to end: applications in one namespace reach a server in a second
// namespace through a TUN device and an instance's run task (the stack task plus the
// test relay flow). Scripted flows drive the flow side of single connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-tun/stack.h"
#include "kuvo-tun/tests/relay_flow.h"
#include "kuvo-tun/tun_open.h"
#include "tests/lib/netns.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;

// Applications connect to this range; the relay flow sends it on to the server.
constexpr const char* kFarAddress = "198.51.100.7";
constexpr const char* kServerAddress = "10.77.0.2";
// Connections to this port are handed to the test instead of being relayed.
constexpr std::uint16_t kScriptedPort = 9600;

class ScriptedFlows : public testing::RelayFlows {
 public:
  ScriptedFlows(rt::Sender<TunTcpConn> scripted)
      : RelayFlows(*IpAddr::parse(kServerAddress)), scripted_(std::move(scripted)) {}
  asio::awaitable<void> tcp_flow_task(TunTcpConn conn) override {
    if (conn.dst.port == kScriptedPort) {
      (void)scripted_.try_send(std::move(conn));
      co_return;
    }
    co_await RelayFlows::tcp_flow_task(std::move(conn));
  }

 private:
  rt::Sender<TunTcpConn> scripted_;
};

// A blocking TCP socket of the application (made on the test thread, inside).
struct AppSocket {
  int fd = -1;
  ~AppSocket() {
    if (fd >= 0) ::close(fd);
  }
  bool connect_to(const char* address, std::uint16_t port, int rcvbuf = 0) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &to.sin6_addr);
      return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // Reads up to `limit` bytes or until the end; errno of a failure in `error`.
  Bytes read_all(std::size_t limit, int& error) {
    Bytes got;
    error = 0;
    std::uint8_t buffer[65536];
    while (got.size() < limit) {
      const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - got.size()), 0);
      if (n == 0) break;
      if (n < 0) {
        error = errno;
        break;
      }
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

class PacketPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    auto in = kuvo_test::Netns::create("pin");
    auto out = kuvo_test::Netns::create("pout");
    ASSERT_TRUE(in && out);
    inside_ = std::move(*in);
    outside_ = std::move(*out);
    ASSERT_TRUE(kuvo_test::link_veth(*inside_, "10.77.0.1/24", *outside_, "10.77.0.2/24"));
    enter_ = std::make_unique<kuvo_test::EnterNetns>(*inside_);
    ASSERT_TRUE(enter_->ok());

    auto opened = open_tun("kt0", true);
    ASSERT_TRUE(opened) << opened.error().text();
    const int fd = opened->fd;
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"ip", "addr", "add", "172.25.213.1/30", "dev", "kt0"},
                                               {"ip", "link", "set", "kt0", "mtu", "1500", "up"},
                                               {"ip", "route", "add", "198.51.100.0/24", "dev", "kt0"}}) {
      ASSERT_EQ(inside_->run(argv), 0);
    }
    // Threads made from here on live in the inside namespace.
    auto runtime = rt::Runtime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    auto device = open_tun_device(runtime_->executor(), fd, opened->offload);
    ASSERT_TRUE(device);
    device_ = *device;
    start_run(*IpAddr::parse("172.25.213.1"), 30);
  }

  // A packet path (an instance's run) on the device, with its own scripted channel, in
  // place of the one before.
  void start_run(IpAddr address, std::uint8_t prefix) {
    if (run_) {
      // Ended first: a run still draining would take the next connection itself.
      run_->abort();
      (void)runtime_->block_on(run_->join());
    }
    auto [scripted_tx, scripted_rx] = rt::channel<TunTcpConn>(4);
    scripted_ = std::make_unique<rt::Receiver<TunTcpConn>>(std::move(scripted_rx));
    auto flows = std::make_shared<ScriptedFlows>(std::move(scripted_tx));
    run_ = std::make_unique<rt::Task<void>>(
        runtime_->spawn(testing::run_packet_path({1500, address, prefix}, device_, std::move(flows))));
  }

  void TearDown() override {
    run_.reset();
    runtime_.reset();
    enter_.reset();
  }

  // The connection the application just opened to the scripted port.
  std::optional<TunTcpConn> scripted_conn() {
    auto wait = [this]() -> asio::awaitable<std::optional<TunTcpConn>> {
      auto next = co_await rt::with_timeout(clock_, 10s, scripted_->recv());
      co_return next ? std::move(*next) : std::nullopt;
    };
    return runtime_->block_on(wait());
  }

  // Runs a shell line in a namespace, returns its standard output.
  std::string sh(const kuvo_test::Netns& ns, const std::string& line) {
    auto output = ns.output({"sh", "-c", line});
    EXPECT_TRUE(output.has_value()) << line;
    return output.value_or("");
  }

  rt::SystemClock clock_;
  std::unique_ptr<kuvo_test::Netns> inside_, outside_;
  std::unique_ptr<kuvo_test::EnterNetns> enter_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<TunDevice> device_;
  std::unique_ptr<rt::Receiver<TunTcpConn>> scripted_;
  std::unique_ptr<rt::Task<void>> run_;
};

TEST_F(PacketPath, SocatDownloadAndUploadKeepEveryByte) {
  const std::string file = "/tmp/kuvo-pp-file-" + inside_->name();
  sh(*outside_, "head -c 3000000 /dev/urandom > " + file);
  auto server = outside_->start({"socat", "TCP-LISTEN:8080,reuseaddr,fork", "SYSTEM:cat " + file});
  auto sink =
      outside_->start({"socat", "-u", "TCP-LISTEN:8081,reuseaddr", "SYSTEM:sha256sum > " + file + ".up"});
  ASSERT_EQ(sh(*outside_,
               "for i in $(seq 50); do ss -ltn | grep -q :8080 && ss -ltn | grep -q :8081 && exit; sleep "
               "0.1; done"),
            "");
  const std::string want = sh(*outside_, "sha256sum < " + file);

  // Download: the server sends the file, then closes; the client half-closes first.
  const std::string got = sh(*inside_, std::string("socat -u TCP:") + kFarAddress + ":8080 - | sha256sum");
  EXPECT_EQ(got, want);
  // Upload, then the application's FIN ends the server's read.
  EXPECT_EQ(sh(*inside_, std::string("socat -u FILE:") + file + " TCP:" + kFarAddress + ":8081"), "");
  EXPECT_EQ(sink.wait(), 0);
  EXPECT_EQ(sh(*outside_, "cat " + file + ".up"), want);
  sh(*outside_, "rm -f " + file + " " + file + ".up");
}

TEST_F(PacketPath, UdpEchoAndRefusal) {
  auto echo = outside_->start({"socat", "UDP-LISTEN:7000,fork", "EXEC:cat"});
  const std::string script = std::string(R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.connect(("198.51.100.7", 7000))
for i in range(20):
    try:
        s.send(b"ping %d" % i)
        if s.recv(100) == b"ping %d" % i:
            break
    except socket.timeout:
        continue
else:
    sys.exit("no echo")
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.settimeout(5)
r.connect(("198.51.100.7", 9))
r.send(b"x")
try:
    r.recv(100)
except ConnectionRefusedError:
    print("refused")
)");
  EXPECT_EQ(sh(*inside_, "/usr/bin/python3 -c '" + script + "'"), "refused\n");
}

asio::awaitable<void> write_then_shut(TunTcpConn conn, std::vector<TcpChunk> chunks) {
  for (auto& chunk : chunks) {
    if (!co_await conn.write_chunk(std::move(chunk))) co_return;
  }
  co_await conn.shutdown_write();
  // Keep the connection (and its data channel) until the application has finished.
  while (co_await conn.read_chunk()) {
  }
}

TEST_F(PacketPath, ShutdownWriteSendsEveryPendingChunkBeforeTheFin) {
  AppSocket app;
  ASSERT_TRUE(app.connect_to(kFarAddress, kScriptedPort));
  auto conn = scripted_conn();
  ASSERT_TRUE(conn);
  // Three chunks that together overflow the socket's send buffer, so that the
  // shutdown arrives while most of them are still pending.
  std::vector<TcpChunk> chunks;
  Bytes want;
  for (std::uint8_t seed : {1, 2, 3}) {
    const Bytes c = pattern(100000, seed);
    chunks.emplace_back(c.begin(), c.end());
    want.insert(want.end(), c.begin(), c.end());
  }
  auto flow = runtime_->spawn(write_then_shut(std::move(*conn), std::move(chunks)));

  int error = 0;
  const Bytes got = app.read_all(want.size() + 1, error);
  EXPECT_EQ(error, 0);  // an orderly end, not a reset
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  ::shutdown(app.fd, SHUT_WR);
}

asio::awaitable<void> big_chunk_then_four(TunTcpConn conn, std::atomic<int>* written) {
  const Bytes big = pattern(200000, 9);
  std::vector<TcpChunk> chunks{TcpChunk(big.begin(), big.end()), TcpChunk{1}, TcpChunk{2}, TcpChunk{3},
                               TcpChunk{4}};
  for (auto& chunk : chunks) {
    if (!co_await conn.write_chunk(std::move(chunk))) co_return;
    ++*written;
  }
  co_await conn.shutdown_write();
  while (co_await conn.read_chunk()) {
  }
}

TEST_F(PacketPath, ABigChunkHoldsItsPermitUntilItsLastByteIsInTheSocket) {
  AppSocket app;
  // A small receive buffer: the application's window cannot take what the socket's
  // send buffer cannot hold.
  ASSERT_TRUE(app.connect_to(kFarAddress, kScriptedPort, 4096));
  auto conn = scripted_conn();
  ASSERT_TRUE(conn);
  std::atomic<int> written{0};
  auto flow = runtime_->spawn(big_chunk_then_four(std::move(*conn), &written));

  // The first chunk only partly fits: four writes take the four permits, the fifth waits.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(written.load(), 4);

  int error = 0;
  const Bytes got = app.read_all(200004 + 1, error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(written.load(), 5);
  Bytes want = pattern(200000, 9);
  want.insert(want.end(), {1, 2, 3, 4});
  EXPECT_TRUE(got == want) << got.size();
  ::shutdown(app.fd, SHUT_WR);
}

asio::awaitable<void> read_one_then_close(TunTcpConn conn) {
  (void)co_await conn.read_chunk();
  co_await conn.close_conn();
}

TEST_F(PacketPath, CloseAfterDataGivesTheApplicationOneReset) {
  const std::string dump_path = "/tmp/kuvo-pp-rst-" + inside_->name();
  auto dump = inside_->start({"sh", "-c",
                              "exec tcpdump -i kt0 -n -S -l -U tcp port " + std::to_string(kScriptedPort) +
                                  " >" + dump_path + " 2>" + dump_path + ".err"});
  for (int i = 0; i < 100; ++i) {
    std::ifstream err(dump_path + ".err");
    std::stringstream text;
    text << err.rdbuf();
    if (text.str().find("listening on") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }

  AppSocket app;
  ASSERT_TRUE(app.connect_to(kFarAddress, kScriptedPort));
  auto conn = scripted_conn();
  ASSERT_TRUE(conn);
  auto flow = runtime_->spawn(read_one_then_close(std::move(*conn)));
  ASSERT_EQ(::send(app.fd, "hello", 5, 0), 5);
  int error = 0;
  (void)app.read_all(1, error);
  EXPECT_EQ(error, ECONNRESET);
  std::this_thread::sleep_for(1s);  // a second reset would show by now
  ::kill(dump.pid(), SIGINT);
  dump.wait();

  std::ifstream file(dump_path);
  std::string line;
  std::vector<std::string> resets;
  std::string last_app_segment;
  const std::string app_side = "172.25.213.1.";
  while (std::getline(file, line)) {
    const auto gt = line.find(" > ");
    if (gt == std::string::npos) continue;
    if (line.find("Flags [R") != std::string::npos) {
      resets.push_back(line);
    } else if (line.find(" IP " + app_side) != std::string::npos && resets.empty()) {
      last_app_segment = line;
    }
  }
  ::unlink(dump_path.c_str());
  ::unlink((dump_path + ".err").c_str());
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_NE(resets[0].find("Flags [R.]"), std::string::npos) << resets[0];
  EXPECT_NE(resets[0].find(std::string(" IP ") + kFarAddress + "." + std::to_string(kScriptedPort) + " > " +
                           app_side),
            std::string::npos)
      << resets[0];
  // The last segment of the application: "seq A:B, ack C" (its data). The reset
  // carries seq C and ack B.
  std::smatch app_numbers, reset_numbers;
  ASSERT_TRUE(std::regex_search(last_app_segment, app_numbers, std::regex(R"(seq (\d+):(\d+), ack (\d+))")))
      << last_app_segment;
  ASSERT_TRUE(std::regex_search(resets[0], reset_numbers, std::regex(R"(seq (\d+), ack (\d+))")))
      << resets[0];
  EXPECT_EQ(reset_numbers[1].str(), app_numbers[3].str());
  EXPECT_EQ(reset_numbers[2].str(), app_numbers[2].str());
}

TEST_F(PacketPath, ReplacedInstanceResetsTheConnectionsItHolds) {
  // IPv6 on the same device, for the run with an IPv6 tunnel address.
  ASSERT_EQ(inside_->run({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0"}), 0);
  ASSERT_EQ(inside_->run({"ip", "-6", "addr", "add", "fd00:201::1/64", "dev", "kt0", "nodad"}), 0);
  ASSERT_EQ(inside_->run({"ip", "-6", "route", "add", "fd00:202::/64", "dev", "kt0"}), 0);
  const struct {
    const char* family;
    const char* tunnel_address;
    std::uint8_t prefix;
    const char* far_address;
  } cases[] = {
      {"IPv4", "172.25.213.1", 30, kFarAddress},
      {"IPv6", "fd00:201::1", 64, "fd00:202::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    start_run(*IpAddr::parse(c.tunnel_address), c.prefix);
    AppSocket app;
    ASSERT_TRUE(app.connect_to(c.far_address, kScriptedPort));
    auto conn = scripted_conn();
    ASSERT_TRUE(conn);
    ASSERT_EQ(::send(app.fd, "hello", 5, 0), 5);
    auto first = [&conn, this]() -> asio::awaitable<bool> {
      auto chunk = co_await rt::with_timeout(clock_, 10s, conn->read_chunk());
      co_return chunk && chunk->has_value();
    };
    ASSERT_TRUE(runtime_->block_on(first()));

    run_->abort();  // what a reload does to the old run
    int error = 0;
    (void)app.read_all(1, error);
    EXPECT_EQ(error, ECONNRESET);
  }
}

TEST_F(PacketPath, AStackWhoseInstanceHasGoneDropsNewConnectionsInsteadOfRefusingThem) {
  // What a reload leaves for a moment: a stack still reads the device while the run
  // task that took its connections has gone. The SYN must go unanswered, so that the
  // application sends it again to the next instance, rather than meet a reset.
  run_->abort();
  (void)runtime_->block_on(run_->join());
  auto channels = make_packet_path_channels();
  channels.inputs.mtu = 1500;
  channels.inputs.address = *IpAddr::parse("172.25.213.1");
  channels.inputs.prefix = 30;
  channels.inputs.device = device_;
  channels.inputs.clock = std::make_shared<rt::SystemClock>();
  { auto gone = std::move(channels.connections); }
  auto stack = runtime_->spawn(stack_task(std::move(channels.inputs)));

  AppSocket app;
  app.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{2, 0};  // two SYNs: the first and its resend after a second
  ::setsockopt(app.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kScriptedPort);
  ::inet_pton(AF_INET, kFarAddress, &to.sin_addr);
  EXPECT_NE(::connect(app.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_NE(errno, ECONNREFUSED) << "the SYN was answered with a reset";
  stack.abort();
}

}  // namespace
}  // namespace kuvo_tun
