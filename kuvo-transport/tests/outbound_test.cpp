/*
 * Drives connect_tcp, open_udp and the stream and datagram calls on what they return, using real
 * loopback sockets: how each handler is dispatched, which address a direct connect takes, and what
 * the errors read like. Sockets opened in one run_coro call are used by later ones, and plain
 * blocking calls play the peer in between. One thread is enough for both sides, because the kernel
 * completes the handshake for a listening socket and buffers these small payloads.
 */
#include "kuvo-transport/outbound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/socket_protector.h"
#include "tests/lib/run_coro.h"

namespace kuvo_transport {
namespace {

using kuvo_common::EngineErrorKind;
using kuvo_common::fmt_engine_error;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;
using kuvo_test::run_coro;

// Covers an early return by ASSERT as well: the lambda installed in the test refers to a local
// that is about to go.
struct OutboundProtectorReset {
  ~OutboundProtectorReset() { kuvo_common::install_socket_protector(std::nullopt); }
};

// A loopback TCP listener on a free port.
struct LoopbackListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  LoopbackListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind asked for port 0, so the real number is known only after getsockname has filled the
    // address in.
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
};

// A view without a copy; the text must live until the send has finished, as the string literals
// here do.
std::span<const std::uint8_t> byte_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ConnectTcp, DispatchWithoutConnecting) {
  kuvo_common::runtime::SystemClock clock;
  struct Case {
    const char* name;
    OutboundHandler handler;
    TargetHost target;
    std::string text;
  };
  // Neither case passes a flow address. The reject handler fails even for an address that could be
  // dialled, and the direct one does not look a name up itself, so without a flow address it has
  // nothing to connect to.
  const Case cases[] = {
      {"reject", RejectOutbound{}, TargetHost(IpAddr::v4(127, 0, 0, 1)), "отказано правилом"},
      {"direct to a name", DirectOutbound{}, kuvo_common::parse_target_host("example.com"),
       "имя не разрешилось: example.com:443: имя не разрешено"},
  };
  for (const auto& c : cases) {
    auto stream = run_coro(connect_tcp(std::nullopt, c.handler, c.target, 443, clock));
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(fmt_engine_error(stream.error()), c.text) << c.name;
  }
}

// The port given beside the name is 80, while the listener sits on another; reaching it shows that
// the flow's port is taken along with its address.
TEST(ConnectTcp, DirectPrefersTheFlowsAddressAndRelaysBytes) {
  kuvo_common::runtime::SystemClock clock;
  LoopbackListener listener;
  // The name is never looked up: the flow's address is used.
  auto stream = run_coro(connect_tcp(SocketAddr{IpAddr::v4(127, 0, 0, 1), listener.port}, DirectOutbound{},
                                     kuvo_common::parse_target_host("example.com"), 80, clock));
  ASSERT_TRUE(stream.has_value()) << fmt_engine_error(stream.error());
  // Does not wait: the connect above has succeeded, so the connection is already queued on the
  // listener.
  const int peer = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  ASSERT_TRUE(run_coro(stream_write_all(*stream, byte_view("ping"))).has_value());
  char got[4];
  // TCP may deliver the four bytes in pieces; MSG_WAITALL waits for them all.
  ASSERT_EQ(::recv(peer, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string_view(got, 4), "ping");

  // Half of what read_exact wants, then the end: "early eof".
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  ::shutdown(peer, SHUT_WR);
  std::array<std::uint8_t, 6> buffer{};
  const auto read = run_coro(stream_read_exact(*stream, buffer));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), kuvo_common::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(read.error().text(), "early eof");
  ::close(peer);

  // The target itself when it is an address.
  auto by_target = run_coro(connect_tcp(std::nullopt, DirectOutbound{}, TargetHost(IpAddr::v4(127, 0, 0, 1)),
                                        listener.port, clock));
  EXPECT_TRUE(by_target.has_value());
}

TEST(OpenUdp, RejectFamilyAndProtector) {
  OutboundProtectorReset reset;
  const auto refused = run_coro(open_udp(RejectOutbound{}, TargetHost(IpAddr::v4(192, 0, 2, 1)), 53));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineErrorKind::RefusedByRule);

  struct Case {
    TargetHost target;
    int family;
  };
  // The family of the socket is fixed when the association opens, from the target alone. A name
  // has no family to go by and gets IPv4.
  const Case cases[] = {
      {kuvo_common::parse_target_host("dns.example"), AF_INET},
      {TargetHost(IpAddr::v4(192, 0, 2, 1)), AF_INET},
      {TargetHost(*IpAddr::parse("2001:db8::1")), AF_INET6},
  };
  for (const auto& c : cases) {
    auto association = run_coro(open_udp(DirectOutbound{}, c.target, 53));
    ASSERT_TRUE(association.has_value());
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // No datagram has been sent yet, but the kernel already reports the socket's family.
    ASSERT_EQ(
        ::getsockname(association->direct()->native_handle(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.ss_family, c.family) << c.target.to_string();
  }

  // No loopback exception for datagrams; a refusal closes the socket.
  int seen = -1;
  kuvo_common::install_socket_protector([&seen](int fd) {
    seen = fd;
    return false;
  });
  const auto unprotected = run_coro(open_udp(DirectOutbound{}, TargetHost(IpAddr::v4(127, 0, 0, 1)), 53));
  ASSERT_FALSE(unprotected.has_value());
  EXPECT_EQ(fmt_engine_error(unprotected.error()), "прямой выход: сокет не выведен из туннеля");
  // Needed because fcntl on the initial -1 would fail too, and the closing check would pass
  // without the protector ever having been asked.
  ASSERT_GE(seen, 0);
  EXPECT_EQ(::fcntl(seen, F_GETFD), -1);
}

TEST(UdpDirect, SendReceiveCutsLongDatagramsAndRefusesNames) {
  // The far end is a plain blocking socket on a port the kernel picks, so a receive on it simply
  // waits for the datagram.
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t peer_port = ntohs(a.sin_port);

  const TargetHost loopback(IpAddr::v4(127, 0, 0, 1));
  auto association = run_coro(open_udp(DirectOutbound{}, loopback, peer_port));
  ASSERT_TRUE(association.has_value());

  // The target is given with each datagram, not fixed by the open: this association was opened for
  // loopback, yet the error names the host and port of this one send.
  const auto named =
      run_coro(udp_send_to(*association, kuvo_common::parse_target_host("dns.example"), 53, byte_view("x")));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(fmt_engine_error(named.error()), "имя не разрешилось: dns.example:53: имя не разрешено");

  ASSERT_TRUE(run_coro(udp_send_to(*association, loopback, peer_port, byte_view("query"))).has_value());
  char got[16];
  sockaddr_in from{};
  len = sizeof from;
  // Also fills `from` with the port the kernel gave the association, which is where the reply
  // below has to go.
  ASSERT_EQ(::recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
  EXPECT_EQ(std::string_view(got, 5), "query");

  ASSERT_EQ(::sendto(peer, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&from), len), 10);
  // Ten bytes arrive for a buffer of four. A datagram is taken whole in one receive, so the last
  // six are lost, and the size reported is the 4 bytes stored, not the 10 sent.
  std::array<std::uint8_t, 4> small{};
  const auto received = run_coro(udp_recv_from(*association, small));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->size, 4u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(small.data()), 4), "0123");
  // The sender is reported with each datagram, and here it is the peer's own address and port.
  EXPECT_EQ(received->source, loopback);
  EXPECT_EQ(received->port, peer_port);
  ::close(peer);
}

}  // namespace
}  // namespace kuvo_transport
