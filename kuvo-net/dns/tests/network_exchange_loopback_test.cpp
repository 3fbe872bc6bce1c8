// The network exchange against a stand-in server on loopback: a reply that carries
// another identifier is not the server's answer to this query and is passed over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kuvo-net/dns/message.h"
#include "kuvo-net/dns/network_exchange.h"
#include "kuvo-net/dns/tests/dns_peers.h"
#include "kuvo-net/dns/tests/wire.h"
#include "tests/lib/run_coro.h"

namespace kuvo_net::dns {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using namespace std::chrono_literals;

// Answers the first query twice: first with the identifier changed, then as it should.
class TwoReplyServer {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back. The socket is
  // bound before the thread starts and before the address can be asked for, so a query sent early
  // waits in the socket's queue.
  TwoReplyServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread uses the descriptor, so it must finish before the close.
  ~TwoReplyServer() {
    thread_.join();
    ::close(fd_);
  }
  SocketAddr address() const { return SocketAddr{IpAddr::v4(127, 0, 0, 1), port_}; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // The wait is limited to five seconds so that the join in the destructor returns even when no
    // query arrives.
    if (::poll(&p, 1, 5000) <= 0) return;
    std::uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return;
    const std::vector<std::uint8_t> query(buf, buf + n);
    auto forged = testing::ScriptedResolver::answer_to(query, 66);
    // Flips the identifier's high byte, 0x51 to 0xAE in this test; the rest of the reply stays
    // well formed.
    forged[0] ^= 0xFF;
    ::sendto(fd_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    // Keeps the two replies apart, so the client meets the wrong one first and has to go on
    // waiting.
    std::this_thread::sleep_for(20ms);
    const auto real = testing::ScriptedResolver::answer_to(query, 9);
    ::sendto(fd_, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(NetworkExchangeLoopback, AReplyWithAnotherIdentifierIsIgnored) {
  TwoReplyServer server;
  NetworkResolvers resolvers({server.address()}, {}, std::make_shared<kuvo_common::runtime::SystemClock>());
  const auto query = testing::Wire::query(0x5151, "who.test", 1).bytes;
  const auto answer = kuvo_test::run_coro(exchange_network(resolvers, query));
  ASSERT_TRUE(answer) << kuvo_common::fmt_engine_error(answer.error());
  EXPECT_EQ((*answer)[0], 0x51);
  EXPECT_EQ((*answer)[1], 0x51);
  // The wrong reply was built with 66 and the right one with 9, so the address shows which of them
  // was taken.
  EXPECT_EQ(parse_dns_answer(*answer)->addresses, std::vector<IpAddr>{IpAddr::v4(10, 9, 9, 9)});
}

}  // namespace
}  // namespace kuvo_net::dns
