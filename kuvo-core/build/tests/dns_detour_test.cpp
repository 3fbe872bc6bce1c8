// The DNS detour through the direct outbound on loopback: the remote exchange's
// association takes only its resolver's datagrams, and a truncated answer is fetched
// again over a TCP stream of the same outbound.
#include "kuvo-core/build/dns_detour.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-net/dns/remote.h"
#include "kuvo-net/dns/tests/wire.h"
#include "tests/lib/run_coro.h"

namespace kuvo_core {
namespace {

using namespace kuvo_transport;

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_net::dns::Bytes;
using kuvo_net::dns::testing::Wire;

int loopback_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A test that goes wrong must not hang in accept or recv.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The query turned into an answer with the given flags and A records.
Bytes answer(Bytes q, std::uint8_t flags_high, std::initializer_list<std::uint8_t> last_octets) {
  q[2] = flags_high;
  q[3] = 0x80;
  q[7] = static_cast<std::uint8_t>(last_octets.size());
  for (auto octet : last_octets) {
    const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 7, 7, octet};
    q.insert(q.end(), std::begin(record), std::end(record));
  }
  return q;
}

TEST(DnsDetour, DirectAssociationTakesOnlyTheResolverAndTruncatedAnswersComeOverTcp) {
  // A UDP and a TCP socket on one loopback port, and a second UDP port for forgeries.
  int udp = -1, tcp = -1;
  for (int tries = 0; tries < 20 && tcp < 0; ++tries) {
    if (udp >= 0) ::close(udp);
    udp = loopback_socket(SOCK_DGRAM, 0);
    tcp = loopback_socket(SOCK_STREAM, port_of(udp));
  }
  ASSERT_GE(tcp, 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  const int other = loopback_socket(SOCK_DGRAM, 0);
  const std::uint16_t port = port_of(udp);

  Bytes tcp_query;
  std::thread resolver([&] {
    std::uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return;
    const Bytes q(buf, buf + n);
    const Bytes forged = answer(q, 0x81, {66});  // right identifier, wrong port
    ::sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    const Bytes truncated = answer(q, 0x83, {1});
    ::sendto(udp, truncated.data(), truncated.size(), 0, reinterpret_cast<sockaddr*>(&from), len);

    const int conn = ::accept(tcp, nullptr, nullptr);
    if (conn < 0) return;
    std::uint8_t head[2];
    if (::recv(conn, head, 2, MSG_WAITALL) != 2) return;
    tcp_query.resize(static_cast<std::size_t>(head[0] << 8 | head[1]));
    if (::recv(conn, tcp_query.data(), tcp_query.size(), MSG_WAITALL) !=
        static_cast<ssize_t>(tcp_query.size()))
      return;
    const Bytes full = answer(tcp_query, 0x81, {1, 2, 3});
    const std::uint8_t size[] = {static_cast<std::uint8_t>(full.size() >> 8),
                                 static_cast<std::uint8_t>(full.size())};
    ::send(conn, size, 2, 0);
    ::send(conn, full.data(), full.size(), 0);
    ::close(conn);
  });

  auto clock = std::make_shared<kuvo_common::runtime::SystemClock>();
  {
    kuvo_test::CoroThread runner;  // the remote resolver's session reader outlives each call
    kuvo_net::dns::RemoteResolver remote(make_dns_detour(DirectOutbound{}, clock),
                                         SocketAddr{IpAddr::v4(127, 0, 0, 1), port}, clock);
    const Bytes query = Wire::query(0x7A7A, "x.test", 1).bytes;
    const auto result = runner.run(kuvo_net::dns::exchange_remote(remote, query));
    resolver.join();
    ASSERT_TRUE(result) << fmt_engine_error(result.error());
    EXPECT_EQ(kuvo_net::dns::message_id(*result), 0x7A7A);
    EXPECT_EQ(
        kuvo_net::dns::parse_dns_answer(*result)->addresses,
        (std::vector<IpAddr>{IpAddr::v4(10, 7, 7, 1), IpAddr::v4(10, 7, 7, 2), IpAddr::v4(10, 7, 7, 3)}));
    ASSERT_GE(tcp_query.size(), 12u);
    EXPECT_EQ(kuvo_net::dns::message_id(tcp_query), 1) << "the identifier of the wire, not the caller's";
  }
  for (int fd : {udp, tcp, other}) ::close(fd);
}

}  // namespace
}  // namespace kuvo_core
