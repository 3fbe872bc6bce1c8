// Shared UDP associations behind a stand-in node: the opener hands out loopback UDP
// sockets, so sends, replies and failures are real while no node exists.
#include "kuvo-core/flows/udp_assoc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/tests/flow_bench.h"
#include "kuvo-core/flows/udp_flow.h"
#include "kuvo-transport/naive/naive_client.h"

namespace kuvo_core {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;
using kuvo_net::RouteAction;
using kuvo_transport::UdpAssociation;
using ::testing::Contains;
using ::testing::Not;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The two sources differ only in port. The table is keyed by the whole socket address, so they
// never share an association even when they talk to the same remote.
const SocketAddr kAssocSource{IpAddr::v4(172, 19, 0, 2), 50000};
const SocketAddr kOtherSource{IpAddr::v4(172, 19, 0, 2), 50001};

// The stand-in node: every open is counted and gives a loopback socket, or fails, or
// waits until the test lets it through.
struct FakeNode {
  explicit FakeNode(asio::io_context& io) : context(io) {}
  asio::io_context& context;
  // Counts opens begun, not finished: it goes up before the gate and the failure check, so a test
  // can see an open that is still waiting and one that ends in an error.
  int opens = 0;
  // A second reference to every socket handed out. A socket stays open after its association is
  // gone until this list is cleared as well, so a test about teardown has to clear it.
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets;
  bool fail = false;
  std::shared_ptr<rt::Notify> gate;  // when set, each open waits for one notification

  asio::awaitable<EngineResult<UdpAssociation>> open() {
    ++opens;
    if (gate) co_await gate->notified();
    if (fail) co_return std::unexpected(EngineError::other("node unreachable"));
    auto socket = std::make_shared<asio::ip::udp::socket>(context);
    socket->open(asio::ip::udp::v4());
    // Port 0 lets the kernel pick a free one, so the sockets never clash; a test that needs the
    // number reads it from local_endpoint().
    socket->bind({asio::ip::address_v4::loopback(), 0});
    sockets.push_back(socket);
    co_return UdpAssociation(socket);
  }
  // The returned function holds a plain pointer to this node, so the node must outlive the table
  // or instance that was given the opener.
  UdpAssocOpener opener() {
    return
        [this](const kuvo_transport::OutboundHandler&, const TargetHost&, std::uint16_t) { return open(); };
  }
};

// A remote host on loopback that answers one datagram with "re:" and the datagram.
struct Remote {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddr address;
  // Binds with port 0 and asks the kernel afterwards which port it gave; without the getsockname
  // call the address would carry port 0 and no flow could reach this host.
  Remote() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = {IpAddr::v4(127, 0, 0, 1), ntohs(a.sin_port)};
  }
  ~Remote() { ::close(fd); }
  // Answers the next datagram that arrives within a second; false when none did.
  bool answer(testing::Stepper& step) {
    // Each round settles the flow first, so that it can send, and then polls for at most 1 ms;
    // 1000 empty rounds make up the second.
    for (int i = 0; i < 1000; ++i) {
      step.settle();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1) == 1) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        const std::string reply = "re:" + std::string(buf, static_cast<std::size_t>(n));
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        return true;
      }
    }
    return false;
  }
  // Sends from the bound socket, so the datagram carries this remote's own address as its source,
  // just as an answer does.
  void send_to(std::uint16_t port, std::string_view text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

// Outbounds: 0 direct, 1 hysteria2, 2 naive without UDP-over-TCP, 3 naive with it.
// Port 1002 goes to outbound 2, port 1003 to 3, everything else to 1.
// The naive clients are never asked for a connection: only their setting is read.
std::shared_ptr<kuvo_transport::naive::NaiveClient> naive_client(FakeNode& node, bool uot) {
  // Static because each client is given a pointer to it: the clock has to outlive the instances of
  // every test.
  static kuvo_common::runtime::ManualClock clock;
  kuvo_transport::NaiveSettings settings;
  settings.uot.enabled = uot;
  return std::make_shared<kuvo_transport::naive::NaiveClient>(settings, node.context.get_executor(), &clock,
                                                              kuvo_transport::naive::TlsConnect{});
}

std::shared_ptr<Instance> node_instance(FakeNode& node) {
  auto instance = std::make_shared<Instance>();
  instance->outbounds = {kuvo_transport::DirectOutbound{}, kuvo_transport::Hysteria2Outbound{},
                         kuvo_transport::NaiveOutbound{naive_client(node, false)},
                         kuvo_transport::NaiveOutbound{naive_client(node, true)}};
  auto router = std::make_shared<kuvo_net::Router>();
  for (std::uint16_t index : {2, 3}) {
    kuvo_net::Rule rule;
    rule.ports = {static_cast<std::uint16_t>(1000 + index)};
    router->entries.push_back({rule, {RouteAction::Route, index}});
  }
  router->final_action = {RouteAction::Route, 1};
  instance->router = router;
  // With the node's opener in place open_shared_udp is never reached, which is why outbounds with
  // default settings are enough here.
  instance->udp_assocs = std::make_shared<UdpAssocTable>(node.opener());
  return instance;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

std::vector<kuvo_tun::TunReplyDatagram> wait_replies(testing::Stepper& step, testing::UdpStackEnd& stack,
                                                     std::size_t count) {
  // Gives back whatever has arrived after at most 2000 rounds of about 1 ms. That can be fewer
  // than count, or more when one drain yields several, so callers check the size before indexing.
  std::vector<kuvo_tun::TunReplyDatagram> got;
  for (int i = 0; i < 2000 && got.size() < count; ++i) {
    step.settle();
    for (auto& r : stack.drain()) got.push_back(std::move(r));
    if (got.size() < count) std::this_thread::sleep_for(1ms);
  }
  return got;
}

// Two sessions of one source go to two remotes, then a session of another source joins, then the
// first two end. Sharing is proved by the open counter and by where the replies come out, and the
// end of the association by a late datagram that is not delivered.
TEST(SharedUdpAssoc, SessionsOfOneSocketShareOneAssociationAndItsPump) {
  testing::Stepper step;
  FakeNode node(step.context);
  auto instance = node_instance(node);
  Remote a, b;

  testing::UdpStackEnd first(kAssocSource, a.address);
  first.send("one");
  auto first_done = step.start(udp_flow(std::move(*first.session), instance));
  // The answer proves that the first session has opened its association and sent through it, so
  // the second session below finds a live one rather than a pending open.
  ASSERT_TRUE(a.answer(step));
  testing::UdpStackEnd second(kAssocSource, b.address);
  second.send("two");
  auto second_done = step.start(udp_flow(std::move(*second.session), instance));
  ASSERT_TRUE(b.answer(step));
  EXPECT_EQ(node.opens, 1);

  // Every reply goes to the socket through the opener's reply path, from the remote
  // that sent it.
  const auto replies = wait_replies(step, first, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(text(replies[0].payload), "re:one");
  EXPECT_EQ(replies[0].source, a.address);
  EXPECT_EQ(text(replies[1].payload), "re:two");
  EXPECT_EQ(replies[1].source, b.address);
  // Upload counts the payloads sent, "one" and "two", 3 + 3 = 6 bytes. Download counts the
  // answers, "re:one" and "re:two", 6 + 6 = 12.
  EXPECT_EQ(instance->totals->upload.load(), 6u);
  EXPECT_EQ(instance->totals->download.load(), 12u);

  // The same destination from another socket is another association.
  testing::UdpStackEnd other(kOtherSource, a.address);
  other.send("three");
  auto other_done = step.start(udp_flow(std::move(*other.session), instance));
  ASSERT_TRUE(a.answer(step));
  EXPECT_EQ(node.opens, 2);
  EXPECT_EQ(wait_replies(step, other, 1).size(), 1u);

  // When its last session ends the association goes: its pump no longer delivers.
  const std::uint16_t shared_port = node.sockets[0]->local_endpoint().port();
  first.datagrams.close();
  second.datagrams.close();
  // Both sessions must be over before the check, since either one holding the association would
  // keep its pump running.
  ASSERT_TRUE(step.settle_until(first_done));
  ASSERT_TRUE(step.settle_until(second_done));
  // Drops the node's own references, so nothing of the test keeps the shared socket open. The
  // other session is still running on its own association and does not need this list.
  node.sockets.clear();
  step.settle();
  a.send_to(shared_port, "late");
  // An absence can only be checked after a wait: the pause gives a wrongly delivered datagram time
  // to show up in the drain.
  std::this_thread::sleep_for(20ms);
  step.settle();
  EXPECT_TRUE(first.drain().empty());
  other.datagrams.close();
  ASSERT_TRUE(step.settle_until(other_done));
}

// Works on the table directly, without a flow, so that one send can be made to fail while the
// association is still held.
TEST(SharedUdpAssoc, AFailedSendClosesItAndTheNextSessionOpensANewOne) {
  testing::Stepper step;
  FakeNode node(step.context);
  auto totals = std::make_shared<TrafficTotals>();
  UdpAssocTable table(node.opener());
  Remote remote;
  testing::UdpStackEnd stack(kAssocSource, remote.address);
  const kuvo_transport::OutboundHandler outbound = kuvo_transport::Hysteria2Outbound{};
  const TargetHost target(remote.address.ip);

  auto acquire = [&] {
    auto got = step.start(
        table.acquire(kAssocSource, outbound, 1, target, remote.address.port, stack.session->reply, totals));
    EXPECT_TRUE(step.settle_until(got));
    return got.get();
  };
  auto send = [&](SharedUdpAssoc& association, const SocketAddr& to) {
    // send_shared_udp takes a reference and a span, not copies. The payload must live until the
    // send is over, which settle_until waits for before this scope ends.
    const Bytes payload{'x'};
    auto sent = step.start(send_shared_udp(association, to, payload));
    EXPECT_TRUE(step.settle_until(sent));
    return sent.get();
  };

  // Keeping this result matters: the table has only a weak reference, so if it were dropped the
  // next acquire would open a second association.
  auto first = acquire();
  ASSERT_TRUE(first);
  auto again = acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(node.opens, 1);

  auto failed = send(**first, {remote.address.ip, 0});  // the kernel sends nothing to port 0
  ASSERT_FALSE(failed);
  // The first failure carries the error of the send itself. The second send goes to a good address
  // and gets the fixed text instead, which shows it was refused by the closed flag and not tried.
  EXPECT_NE(kuvo_common::fmt_engine_error(failed.error()), "UDP association closed");
  auto refused = send(**first, remote.address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kuvo_common::fmt_engine_error(refused.error()), "UDP association closed");

  // The first association is still held here, so its weak reference can still be locked; it is the
  // closed flag alone that makes acquire open a new one.
  auto fresh = acquire();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(node.opens, 2);
  EXPECT_TRUE(send(**fresh, remote.address));
}

TEST(SharedUdpAssoc, OneKeyOpensOnceWhileOtherKeysGoOn) {
  testing::Stepper step;
  FakeNode node(step.context);
  // Set before any acquire, so every open stops after being counted and the test can look at the
  // table while opens are pending.
  node.gate = std::make_shared<rt::Notify>();
  auto totals = std::make_shared<TrafficTotals>();
  UdpAssocTable table(node.opener());
  testing::UdpStackEnd stack(kAssocSource, {IpAddr::v4(127, 0, 0, 1), 9});
  const kuvo_transport::OutboundHandler outbound = kuvo_transport::Hysteria2Outbound{};
  const TargetHost target(IpAddr::v4(127, 0, 0, 1));
  auto start = [&](const SocketAddr& source) {
    return step.start(table.acquire(source, outbound, 1, target, 9, stack.session->reply, totals));
  };

  auto first = start(kAssocSource);
  auto second = start(kAssocSource);
  step.settle();
  EXPECT_EQ(node.opens, 1);  // the second session of the key waits for the first's open
  // Another key opens meanwhile: the table is not held during an open.
  auto other = start(kOtherSource);
  step.settle();
  EXPECT_EQ(node.opens, 2);
  // One notification for each of the two waiting opens. The second session of the first key needs
  // none: it gets the slot's lock when the first open is done and finds the live association.
  node.gate->notify_one();
  node.gate->notify_one();
  ASSERT_TRUE(step.settle_until(first));
  ASSERT_TRUE(step.settle_until(second));
  ASSERT_TRUE(step.settle_until(other));
  auto a = first.get(), b = second.get(), c = other.get();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // Still 2 after all three acquires have finished, so the waiting session did not open one of its
  // own once it was let through.
  EXPECT_EQ(node.opens, 2);
}

TEST(SharedUdpAssoc, SweepsOnlyFromFiveHundredTwelveKeysAndOnlyDeadIdleOnes) {
  testing::Stepper step;
  FakeNode node(step.context);
  auto totals = std::make_shared<TrafficTotals>();
  UdpAssocTable table(node.opener());
  testing::UdpStackEnd stack(kAssocSource, {IpAddr::v4(127, 0, 0, 1), 9});
  const kuvo_transport::OutboundHandler outbound = kuvo_transport::Hysteria2Outbound{};
  // The port makes the key: the address, the outbound index and the target are the same in every
  // call, so each new port adds one slot.
  auto acquire = [&](std::uint16_t port) {
    auto got =
        step.start(table.acquire({IpAddr::v4(10, 0, 0, 1), port}, outbound, 1,
                                 TargetHost(IpAddr::v4(127, 0, 0, 1)), 9, stack.session->reply, totals));
    EXPECT_TRUE(step.settle_until(got));
    return got.get();
  };
  auto size = [&] {
    auto got = step.start(table.size());
    EXPECT_TRUE(step.settle_until(got));
    return got.get();
  };

  auto held = acquire(1);  // alive throughout
  ASSERT_TRUE(held);
  // Each result is dropped at the end of its statement, which leaves a key with an expired
  // association. Ports 2 to 511 are 510 keys, and with the held one the table has 511.
  for (std::uint16_t port = 2; port <= 511; ++port) ASSERT_TRUE(acquire(port));
  // The node would otherwise keep every one of these sockets open. The held association has its
  // own reference and is not affected.
  node.sockets.clear();
  EXPECT_EQ(size(), 511u);
  ASSERT_TRUE(acquire(512));  // 511 keys before it: no sweep
  EXPECT_EQ(size(), 512u);
  ASSERT_TRUE(acquire(513));  // 512 keys: the dead ones go, the held one stays
  // What is left is the held key, port 1, and the key just added, port 513; the 511 dead ones
  // between them are gone.
  EXPECT_EQ(size(), 2u);
  auto again = acquire(1);
  ASSERT_TRUE(again);
  // The same pointer comes back, so the sweep kept the slot itself and did not merely leave room
  // for the key to be opened again.
  EXPECT_EQ(*again, *held);
}

// A naive outbound without UDP-over-TCP is refused before any open and the application is told. A
// failed open is counted, logged and ends the session without a notice. The remaining case opens
// and simply gets no answer, as nothing replies to the node's socket.
TEST(SharedUdpAssoc, NaiveNeedsUdpOverTcpAndAFailedOpenEndsTheSession) {
  struct Case {
    const char* what;
    std::uint16_t port;
    bool fail;
    int opens;
    // True when the application gets a refusal notice; the failed open has false here, since it
    // ends the session silently.
    bool refused;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"naive without UDP-over-TCP", 1002, false, 0, true,
       "UDP к 127.0.0.1:1002 отклонён: naive не проводит датаграммы"},
      {"naive with UDP-over-TCP", 1003, false, 1, false, "UDP 172.19.0.2:50000 → 127.0.0.1:1003 через naive"},
      {"hysteria2 that does not open", 4000, true, 1, false,
       "UDP association to 127.0.0.1:4000: node unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvo_common::LogCapture log;
    testing::Stepper step;
    FakeNode node(step.context);
    node.fail = c.fail;
    auto instance = node_instance(node);
    testing::UdpStackEnd stack(kAssocSource, {IpAddr::v4(127, 0, 0, 1), c.port});
    stack.send("x");
    auto done = step.start(udp_flow(std::move(*stack.session), instance));
    // Lets the session take its first datagram and reach its decision before the stack closes the
    // queue.
    step.settle();
    // Needed for the case that opens: its session would otherwise go on waiting for more datagrams
    // and never finish.
    stack.datagrams.close();
    ASSERT_TRUE(step.settle_until(done));
    EXPECT_EQ(node.opens, c.opens);
    const auto replies = stack.drain();
    EXPECT_EQ(replies.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_TRUE(replies[0].refuse);
    }
    EXPECT_THAT(log.messages(), Contains(c.line));
  }
}

}  // namespace
}  // namespace kuvo_core
