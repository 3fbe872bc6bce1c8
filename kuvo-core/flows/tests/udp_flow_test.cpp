// The UDP flow task over a stand-in session: a direct association to a loopback echo
// server, refusals by rule and by outbound, a fake address without a name, and a
// network change.
#include "kuvo-core/flows/udp_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/tests/flow_bench.h"
#include "kuvo-net/dns/fakeip/fakeip.h"

namespace kuvo_core {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_net::RouteAction;
using ::testing::Contains;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const SocketAddr kUdpFlowSource{IpAddr::v4(172, 19, 0, 2), 50000};

// Outbounds 0 direct, 1 reject; rules: protocol quic → reject action; port 7 → the
// reject outbound; final direct.
std::shared_ptr<Instance> udp_instance() {
  auto instance = std::make_shared<Instance>();
  instance->outbounds = {kuvo_transport::DirectOutbound{}, kuvo_transport::RejectOutbound{}};
  auto router = std::make_shared<kuvo_net::Router>();
  kuvo_net::Rule quic;
  quic.protocols = {"quic"};
  // Refuses through the rule's action, whereas port 7 below is routed to an outbound that carries
  // no datagrams. Both end in a notice to the application, but the log lines differ.
  router->entries.push_back({quic, {RouteAction::Reject, 0}});
  kuvo_net::Rule seven;
  seven.ports = {7};
  router->entries.push_back({seven, {RouteAction::Route, 1}});
  router->final_action = {RouteAction::Route, 0};
  instance->router = router;
  // The store starts without any names, so an address from its pool is known to be fake but leads
  // to no host.
  instance->dns.fake_ips = std::make_shared<kuvo_net::FakeIpStore>(kuvo_net::kDefaultFakePool, std::nullopt);
  return instance;
}

// Answers every datagram with "re:" and the datagram, from a second socket, so the
// reply's source differs from the address the flow sent to.
struct EchoServer {
  int fd = -1, other = -1;
  std::uint16_t port = 0;
  std::thread thread;
  EchoServer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Never bound: the kernel gives it a port of its own at the first send, and that is what makes
    // the reply's source differ from the server's port.
    other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread takes a single datagram, answers it and ends, which is enough for a test that
    // sends one.
    thread = std::thread([this] {
      char buf[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;
      std::string reply = "re:" + std::string(buf, static_cast<std::size_t>(n));
      ::sendto(other, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    });
  }
  // The shutdown wakes a thread still blocked in recvfrom, which then leaves on n <= 0; without it
  // the join could wait forever. The descriptors are closed only after the join, so the thread
  // never uses a closed one.
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
    ::close(other);
  }
};

// Just enough of a QUIC long header to be recognised: bytes 1 to 4 read 0, 0, 0, 1, which is
// version 1, and 1200 bytes is the smallest datagram a client may send an Initial packet in.
Bytes quic_initial() {
  Bytes d(1200, 0);
  d[0] = 0xC3;
  d[4] = 1;
  return d;
}

TEST(UdpFlow, DirectAssociationRepliesFromTheAddressTheApplicationUsed) {
  EchoServer server;
  auto instance = udp_instance();
  testing::Stepper step;
  const SocketAddr destination{IpAddr::v4(127, 0, 0, 1), server.port};
  testing::UdpStackEnd stack(kUdpFlowSource, destination);
  stack.send("ping");
  auto done = step.start(udp_flow(std::move(*stack.session), instance));
  std::vector<kuvo_tun::TunReplyDatagram> replies;
  // The answer comes from the server's own thread, so its time is not fixed; the loop settles and
  // sleeps 1 ms, for at most 2000 rounds.
  for (int i = 0; i < 2000 && replies.empty(); ++i) {
    step.settle();
    replies = stack.drain();
    if (replies.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(std::string(replies[0].payload.begin(), replies[0].payload.end()), "re:ping");
  // The datagram really came from the server's second socket, yet the application must see the
  // address it sent to, or it would not match the reply to its request.
  EXPECT_EQ(replies[0].source, destination);
  EXPECT_FALSE(replies[0].refuse);
  // Upload is "ping", 4 bytes, and download is "re:ping", 7 bytes: payload only, with no headers
  // counted.
  EXPECT_EQ(instance->totals->upload.load(), 4u);
  EXPECT_EQ(instance->totals->download.load(), 7u);
  stack.datagrams.close();  // the stack ends the session
  EXPECT_TRUE(step.settle_until(done));
}

TEST(UdpFlow, Refusals) {
  // No name is ever asked for in this test, so the store has none to give for this address.
  const IpAddr unnamed_fake = IpAddr::v4(198, 18, 0, 200);
  struct Case {
    const char* what;
    SocketAddr destination;
    // The first datagram is part of the decision: the QUIC one matches the protocol rule, while
    // the three plain bytes match none and leave the port rule to decide.
    Bytes first;
    bool refused;  // a refusal notice reaches the application
    std::string line;
  };
  const std::vector<Case> cases = {
      {"QUIC rejected by rule",
       {IpAddr::v4(1, 1, 1, 1), 443},
       quic_initial(),
       true,
       "UDP 172.19.0.2:50000 → 1.1.1.1:443: отказ по правилам (Some(\"quic\"))"},
      {"reject outbound",
       {IpAddr::v4(1, 1, 1, 1), 7},
       Bytes{1, 2, 3},
       true,
       "UDP к 1.1.1.1:7 отклонён: reject не проводит датаграммы"},
      {"fake address without a name", {unnamed_fake, 443}, quic_initial(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvo_common::LogCapture log;
    auto instance = udp_instance();
    testing::Stepper step;
    testing::UdpStackEnd stack(kUdpFlowSource, c.destination);
    stack.send(c.first);
    auto done = step.start(udp_flow(std::move(*stack.session), instance));
    // The queue is not closed here, so each session has to end by itself.
    ASSERT_TRUE(step.settle_until(done));
    const auto replies = stack.drain();
    ASSERT_EQ(replies.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_TRUE(replies[0].refuse);
      EXPECT_EQ(replies[0].source, c.destination);
      EXPECT_THAT(log.messages(), Contains(c.line));
    } else {
      // This case sends the same QUIC datagram that the first case has refused. No notice and no
      // log line mean that the session ended without reaching that refusal.
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

TEST(UdpFlow, RuleRefusalWithoutAProtocolShowsNone) {
  kuvo_common::LogCapture log;
  auto instance = udp_instance();
  // A changed copy replaces the router before the flow starts. Port 9999 and the datagram "x"
  // match neither rule, so the final action decides, and it now refuses.
  auto router = std::make_shared<kuvo_net::Router>(*instance->router);
  router->final_action = {RouteAction::Reject, 0};
  instance->router = router;
  testing::Stepper step;
  testing::UdpStackEnd stack(kUdpFlowSource, {IpAddr::v4(1, 1, 1, 1), 9999});
  stack.send("x");
  auto done = step.start(udp_flow(std::move(*stack.session), instance));
  ASSERT_TRUE(step.settle_until(done));
  EXPECT_THAT(log.messages(), Contains("UDP 172.19.0.2:50000 → 1.1.1.1:9999: отказ по правилам (None)"));
}

TEST(UdpFlow, NetworkChangeEndsAWaitingSession) {
  kuvo_common::LogCapture log;
  auto instance = udp_instance();
  testing::Stepper step;
  // Nothing is sent on this session, so the flow is left waiting for its first datagram.
  testing::UdpStackEnd stack(kUdpFlowSource, {IpAddr::v4(1, 1, 1, 1), 443});
  auto done = step.start(udp_flow(std::move(*stack.session), instance));
  step.settle();
  // A wait of zero only asks for the state: the session must still be running, or the change sent
  // below would not be what ends it.
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  instance->network_changed->send(1);
  ASSERT_TRUE(step.settle_until(done));
  EXPECT_THAT(log.messages(),
              Contains("UDP 172.19.0.2:50000 → 1.1.1.1:443: сеть сменилась — сессия закрыта"));
}

}  // namespace
}  // namespace kuvo_core
