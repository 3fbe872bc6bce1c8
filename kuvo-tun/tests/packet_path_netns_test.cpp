// The packet path end to end: applications in one namespace reach a server in a second
// namespace through a TUN device, the stack task and a test flow that relays each
// connection and session straight to a socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <memory>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task_set.h"
#include "kuvo-tun/stack.h"
#include "tests/lib/netns.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
namespace rt = kuvo_common::runtime;

// Applications connect to this range; the test flow sends it on to the server.
constexpr const char* kFarAddress = "198.51.100.7";
constexpr const char* kServerAddress = "10.77.0.2";
constexpr std::uint16_t kRefusedPort = 9;

asio::ip::address server_address() { return asio::ip::make_address(kServerAddress); }

asio::awaitable<void> relay_tcp(TunTcpConn conn) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::error_code ec;
  asio::ip::tcp::endpoint target(server_address(), conn.dst.port);
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await conn.close_conn();
    co_return;
  }
  auto up = [&]() -> asio::awaitable<void> {
    while (auto chunk = co_await conn.read_chunk()) {
      asio::error_code wec;
      co_await asio::async_write(socket, asio::buffer(*chunk),
                                 asio::redirect_error(asio::use_awaitable, wec));
      if (wec) co_return;
    }
    asio::error_code sec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, sec);
  };
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      Bytes chunk(16384);
      asio::error_code rec;
      const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk),
                                                            asio::redirect_error(asio::use_awaitable, rec));
      if (rec == asio::error::eof) {
        co_await conn.shutdown_write();
        co_return;
      }
      if (rec) {
        co_await conn.close_conn();
        co_return;
      }
      chunk.resize(n);
      if (!co_await conn.write_chunk(std::move(chunk))) co_return;
    }
  };
  auto up_task = rt::spawn(executor, up());
  co_await down();
  (void)co_await up_task.join();
}

asio::awaitable<void> relay_udp(TunUdpSession session) {
  if (session.dst.port == kRefusedPort) {
    send_udp_refusal(session.reply);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor, asio::ip::udp::v4());
  socket.connect({server_address(), session.dst.port});
  auto back = [&]() -> asio::awaitable<void> {
    Bytes buffer(65535);
    for (;;) {
      asio::error_code ec;
      const std::size_t n =
          co_await socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Port 0: the reply seems to come from what the application sent to.
      if (!send_udp_reply(session.reply, {session.dst.ip, 0}, Bytes(buffer.begin(), buffer.begin() + n)))
        co_return;
    }
  };
  auto back_task = rt::spawn(executor, back());
  while (auto datagram = co_await session.datagrams.recv()) {
    asio::error_code ec;
    co_await socket.async_send(asio::buffer(*datagram), asio::redirect_error(asio::use_awaitable, ec));
  }
  back_task.abort();
}

asio::awaitable<void> accept_flows(rt::Receiver<TunTcpConn> connections,
                                   rt::Receiver<TunUdpSession> sessions) {
  auto executor = co_await asio::this_coro::executor;
  rt::TaskSet flows(executor);
  auto tcp = [&]() -> asio::awaitable<void> {
    while (auto conn = co_await connections.recv()) flows.spawn(relay_tcp(std::move(*conn)));
  };
  auto udp = [&]() -> asio::awaitable<void> {
    while (auto session = co_await sessions.recv()) flows.spawn(relay_udp(std::move(*session)));
  };
  auto udp_task = rt::spawn(executor, udp());
  co_await tcp();
  (void)co_await udp_task.join();
}

class PacketPath : public testing::Test {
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

    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "kt0", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &request), 0) << std::strerror(errno);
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
    auto device = open_tun_device(runtime_->executor(), fd);
    ASSERT_TRUE(device);
    auto channels = make_packet_path_channels();
    channels.inputs.address = *IpAddr::parse("172.25.213.1");
    channels.inputs.prefix = 30;
    channels.inputs.device = *device;
    stack_ = std::make_unique<rt::Task<void>>(runtime_->spawn(stack_task(std::move(channels.inputs))));
    flows_ = std::make_unique<rt::Task<void>>(
        runtime_->spawn(accept_flows(std::move(channels.connections), std::move(channels.sessions))));
  }

  void TearDown() override {
    flows_.reset();
    stack_.reset();
    runtime_.reset();
    enter_.reset();
  }

  // Runs a shell line in a namespace, returns its standard output.
  std::string sh(const kuvo_test::Netns& ns, const std::string& line) {
    auto output = ns.output({"sh", "-c", line});
    EXPECT_TRUE(output.has_value()) << line;
    return output.value_or("");
  }

  std::unique_ptr<kuvo_test::Netns> inside_, outside_;
  std::unique_ptr<kuvo_test::EnterNetns> enter_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<rt::Task<void>> stack_, flows_;
};

TEST_F(PacketPath, CurlDownloadAndUploadKeepEveryByte) {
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

}  // namespace
}  // namespace kuvo_tun
