/*
 * Checks connect_direct against real loopback sockets: when the installed socket protector is
 * asked, which TCP options a connected socket carries, and that a failed attempt closes its
 * socket. The protector is installed apart from the call, so each test holds a ProtectorReset that
 * removes it on the way out, before a later test can meet it. Listener supplies a port that
 * accepts and, once destroyed, one that refuses.
 */
#include "kuvo-transport/direct.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vector>

#include "kuvo-common/socket_protector.h"
#include "tests/lib/run_coro.h"

namespace kuvo_transport {
namespace {

using kuvo_common::EngineErrorKind;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_test::run_coro;

// A listener on a loopback address and a free port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(bool v6 = false) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;  // dual stack: takes ::1 and ::ffff:127.0.0.1
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    ::listen(fd, 16);
    // The bind left the port at 0, so the kernel picked a free one; this reads it back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { ::close(fd); }
};

// F_GETFD fails on a number that is not an open descriptor and changes nothing on one that is.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A destructor, so that the removal also happens when an ASSERT leaves the test early; the
// installed lambdas refer to the test's locals.
struct ProtectorReset {
  ~ProtectorReset() { kuvo_common::install_socket_protector(std::nullopt); }
};

TEST(ConnectDirect, LoopbackSkipsTheProtectorButMappedLoopbackDoesNot) {
  ProtectorReset reset;
  Listener listener(true);
  std::vector<int> asked;
  kuvo_common::install_socket_protector([&asked](int fd) {
    asked.push_back(fd);
    return true;
  });
  IpAddr::V6Bytes mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  struct Case {
    const char* name;
    IpAddr ip;
    bool protected_;
  };
  const Case cases[] = {
      {"127.0.0.1", IpAddr::v4(127, 0, 0, 1), false},
      {"::1", *IpAddr::parse("::1"), false},
      {"::ffff:127.0.0.1", IpAddr::v6(mapped), true},
  };
  for (const auto& c : cases) {
    asked.clear();
    auto stream = run_coro(connect_direct(SocketAddr{c.ip, listener.port}));
    ASSERT_TRUE(stream.has_value()) << c.name << ": " << fmt_engine_error(stream.error());
    EXPECT_EQ(asked.size(), c.protected_ ? 1u : 0u) << c.name;
    if (c.protected_ && !asked.empty()) {
      // The protector must have seen the very socket that is handed back, not a temporary one.
      EXPECT_EQ(asked[0], stream->native_handle());
    }

    const int fd = stream->native_handle();
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    EXPECT_EQ(value, 1) << c.name;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len), 0);
    EXPECT_EQ(value, 65536) << c.name;
  }
}

TEST(ConnectDirect, FailuresCloseTheSocket) {
  ProtectorReset reset;
  // A refusing protector: the socket it saw is closed and nothing was sent.
  int seen = -1;
  kuvo_common::install_socket_protector([&seen](int fd) {
    seen = fd;
    return false;
  });
  auto refused = run_coro(connect_direct(SocketAddr{IpAddr::v4(192, 0, 2, 1), 443}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineErrorKind::Other);
  EXPECT_EQ(fmt_engine_error(refused.error()), "прямой выход: сокет не выведен из туннеля");
  // Without this, a protector that was never asked would leave -1, which also counts as not open,
  // and the next check would pass for nothing.
  ASSERT_GE(seen, 0);
  EXPECT_FALSE(is_open(seen));

  // Without a protector connects go ahead; a refused connect is an I/O error with the
  // system's text, and its socket is closed too.
  kuvo_common::install_socket_protector(std::nullopt);
  int closed_port;
  {
    // The listener goes at the end of the block, leaving a port that was free a moment ago and has
    // nobody listening.
    Listener gone;
    closed_port = gone.port;
  }
  // dup() takes the lowest free number. Closed again, that number is the lowest free one once
  // more, so the next socket gets it and its closing can be checked from outside.
  const int next_fd = ::dup(0);
  ::close(next_fd);  // the number the connect's socket will get
  auto failed =
      run_coro(connect_direct(SocketAddr{IpAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(closed_port)}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(fmt_engine_error(failed.error()), "ввод-вывод: Connection refused (os error 111)");
  EXPECT_FALSE(is_open(next_fd));
}

}  // namespace
}  // namespace kuvo_transport
