#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <string>
#include <thread>

#include "core/src/diagnostics/node_probe.h"
#include "core/src/diagnostics/tunnel_checks.h"
#include "kuvo-common/process/fd.h"

namespace kuvocore::diagnostics {
namespace {

using kuvo_common::Fd;
using kuvo_common::IpAddr;

// A loopback listener that serves one connection with `serve`, on a thread of its own.
class OnePeer {
 public:
  explicit OnePeer(std::function<void(int)> serve)
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size);
    ::listen(socket_.get(), 4);
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      Fd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) serve(connection.get());
    });
  }
  ~OnePeer() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::uint16_t port = 0;

 private:
  Fd socket_;
  std::thread thread_;
};

// What the peer read before it answered: at most one segment's worth, with a limit.
std::string read_some(int fd) {
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char chunk[4096];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

ProbeAddress loopback(std::uint16_t port, std::string name = "node.example") {
  return {.address = {*IpAddr::parse("127.0.0.1"), port}, .server_name = std::move(name)};
}

std::uint16_t closed_port() {
  Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);  // bound, never listening: refused
}

TEST(NodeProbe, ClassifiesHowTheNodeFailed) {
  const std::uint16_t closed = closed_port();
  const auto refused = probe_node_direct(loopback(closed));
  EXPECT_EQ(refused.kind, ProbeClass::TcpRefused);
  EXPECT_EQ(refused.label, fmt::format("127.0.0.1:{}", closed));
  EXPECT_EQ(refused.text, "Connection refused");

  std::string hello;
  {
    OnePeer cutter([&](int fd) {
      hello = read_some(fd);
      const linger abort_close{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    });
    const auto cut = probe_node_direct(loopback(cutter.port));
    EXPECT_EQ(cut.kind, ProbeClass::TlsReset) << cut.text;
    EXPECT_EQ(cut.text, "Connection reset by peer");
  }
  // A TLS record carrying a ClientHello that names the node.
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello[0], '\x16');
  EXPECT_NE(hello.find("node.example"), std::string::npos);

  OnePeer talker([](int fd) {
    read_some(fd);
    const std::string_view answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  const auto plain = probe_node_direct(loopback(talker.port));
  EXPECT_EQ(plain.kind, ProbeClass::TlsFailed) << plain.text;
  EXPECT_FALSE(plain.text.empty());
}

TEST(NodeProbe, AnAddressWithoutANameGoesWithoutSni) {
  std::string hello;
  {
    OnePeer peer([&](int fd) { hello = read_some(fd); });
    probe_node_direct(loopback(peer.port, ""));
  }
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello.find("127.0.0.1"), std::string::npos);
}

TEST(NodeProbe, AReasonIsReportedForTheNode) {
  EXPECT_EQ(probe_node_direct(std::string("hysteria2 ходит по UDP")),
            (ProbeOutcome{ProbeClass::NotProbed, "нода", 0, 0, "hysteria2 ходит по UDP"}));
}

TEST(HttpsReachable, AsksAPlainHeadAndWantsAStatusLine) {
  struct Case {
    std::string answer;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 400 Bad Request\r\n\r\n", true},
      {"HTTP/", true},
      {"HTTX/1.1 200 OK\r\n\r\n", false},
      {"HTTP", false},  // the stream ends before five bytes
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string request;
    bool reachable = false;
    {
      OnePeer peer([&](int fd) {
        request = read_some(fd);
        ::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      });
      reachable = https_reachable("127.0.0.1", peer.port);
    }
    EXPECT_EQ(reachable, c.reachable);
    EXPECT_EQ(request, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  EXPECT_FALSE(https_reachable("127.0.0.1", closed_port()));
  EXPECT_FALSE(https_reachable("localhost", 443));
  EXPECT_FALSE(https_reachable("::1", 443));
}

}  // namespace
}  // namespace kuvocore::diagnostics
