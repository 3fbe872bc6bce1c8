/*
 * Checks the probe's query bytes, its test of a reply, and a whole exchange over a real loopback
 * UDP socket. For the exchange, OneShotServer answers from its own thread and keeps the query it
 * got, while fixed_random makes the query id predictable, so the bytes sent can be compared with
 * probe_query.
 */
#include "core/src/resolvers/dns_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kuvocore {
namespace {

TEST(DnsProbe, QueryIsTheRootNsQuestion) {
  const auto query = probe_query(0xbeef);
  // The id comes high byte first, then flags 0x0100 (recursion desired), one question and three
  // zero counts. The question is the root name as a single 0 byte, type 2 (NS) and class 1 (IN),
  // so 12 + 5 = 17 bytes.
  const std::array<std::uint8_t, 17> expected = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0,
                                                 0,    0,    0,    0,    0, 2, 0, 1};
  EXPECT_EQ(query, expected);
}

TEST(DnsProbe, AnswerNeedsHeaderIdAndResponseBit) {
  struct Case {
    std::vector<std::uint8_t> reply;
    bool ok;
  };
  const std::vector<std::uint8_t> header = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  auto wrong_id = header;
  wrong_id[1] = 0x35;
  auto query_bit = header;
  // The response bit is the top bit of byte 2: set in 0x81, clear in 0x01.
  query_bit[2] = 0x01;
  // A bare 12-byte header is enough to pass, while 11 bytes are one too few. The other two cases
  // each break a single condition.
  const Case cases[] = {{header, true},
                        {std::vector<std::uint8_t>(header.begin(), header.begin() + 11), false},
                        {wrong_id, false},
                        {query_bit, false}};
  for (const auto& c : cases) EXPECT_EQ(is_probe_answer(c.reply, 0x1234), c.ok);
}

// A UDP server on loopback that answers one datagram with `answer(query)`.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname reports it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket is bound and the port known. A query sent before the thread
    // reaches recvfrom waits in the socket's queue.
    thread_ = std::thread([this, answer = std::move(answer)] {
      std::vector<std::uint8_t> buffer(512);
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t got =
          ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got <= 0) return;
      buffer.resize(static_cast<std::size_t>(got));
      received = buffer;
      const auto reply = answer(buffer);
      if (!reply.empty())
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    });
  }
  // The shutdown wakes a recvfrom that got no datagram, so the join can return. Closing comes
  // after the join, so the thread does not touch a closed descriptor.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Written by the server thread before it replies, so tests read it after the probe has accepted
  // the reply.
  std::vector<std::uint8_t> received;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Returns 0 for success; two bytes of 0x42 make the id 0x4242.
int fixed_random(std::span<unsigned char> out) {
  for (auto& b : out) b = 0x42;
  return 0;
}

TEST(DnsProbe, AsksOverUdpAndChecksTheAnswer) {
  constexpr Ipv4 kLoopback = 0x7f000001;
  {
    OneShotServer server([](std::vector<std::uint8_t> q) {
      q[2] |= 0x80;
      return q;
    });
    EXPECT_TRUE(probe_dns_server(kLoopback, fixed_random, server.port()));
    const auto query = probe_query(0x4242);
    EXPECT_EQ(server.received, std::vector<std::uint8_t>(query.begin(), query.end()));
  }
  {
    OneShotServer server([](std::vector<std::uint8_t> q) {
      // The response bit is set as well, so the id alone, 0x4342 instead of 0x4242, causes the
      // refusal.
      q[0] ^= 1;  // another id
      q[2] |= 0x80;
      return q;
    });
    EXPECT_FALSE(probe_dns_server(kLoopback, fixed_random, server.port()));
  }
  // A nonzero result means no random bytes were had, and the probe must then report false.
  const auto failing = [](std::span<unsigned char>) { return EIO; };
  OneShotServer server([](std::vector<std::uint8_t> q) { return q; });
  EXPECT_FALSE(probe_dns_server(kLoopback, failing, server.port()));
}

}  // namespace
}  // namespace kuvocore
