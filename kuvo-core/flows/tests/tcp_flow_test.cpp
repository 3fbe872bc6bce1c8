// The TCP flow task over a stand-in stack connection: a direct flow to a loopback
// server, a network change, a refused connect, and DNS over TCP on port 53.
#include "kuvo-core/flows/tcp_flow.h"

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
#include "kuvo-net/blocklist/node_block_list.h"
#include "kuvo-net/dns/resolver.h"

namespace kuvo_core {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_tun::TcpCommandKind;
using ::testing::Contains;
using testing::StackEnd;
using testing::Stepper;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs tcp_flow_task on one simulated application connection at a time and checks what comes out
// at each end. A StackEnd feeds in the application's bytes and later yields the commands sent back
// to it, while a Stepper drives the coroutine and owns the clock it uses. The tests share the
// Instance with the flow, so they can read its traffic totals and signal network changes through
// it. Each flow test queues input, starts the task, settles the stepper and drains the stack, in
// that order where the outcome depends on it. The port 53 tests answer from a resolver set up for
// fake addresses and expect their bytes to stay out of the totals.
const SocketAddr kTcpFlowSource{IpAddr::v4(172, 19, 0, 2), 40000};

// The sole outbound sits at position 0, matching the 0 in the router's final action, so traffic
// that no other rule claims goes to the handler under test.
std::shared_ptr<Instance> instance_to(kuvo_transport::OutboundHandler final_outbound) {
  auto instance = std::make_shared<Instance>();
  instance->outbounds = {std::move(final_outbound)};
  auto router = std::make_shared<kuvo_net::Router>();
  router->final_action = {kuvo_net::RouteAction::Route, 0};
  instance->router = router;
  instance->dns.blocked = std::make_shared<kuvo_net::NodeBlockList>();
  return instance;
}

// A loopback server for one connection: reads until the client's end of data, then
// answers and closes. What it read is kept.
struct OneShotServer {
  // The fields are shared with the thread without a lock: `received` may be read only after
  // `thread` has been joined.
  int fd = -1;
  std::uint16_t port = 0;
  std::string received;
  std::thread thread;

  explicit OneShotServer(std::string answer) {
    // The port in `a` stays zero, so bind lets the kernel pick a free one and getsockname reads it
    // back.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known; a client that connects before
    // accept runs waits in the backlog. The lambda holds `this`, so the object must stay where it
    // is, and it copies `answer` because the parameter dies with the constructor.
    thread = std::thread([this, answer] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Ends when read returns 0 at the peer's half-close, or -1 on an error. The answer is
      // written after that, so a client that never ends its sending side gets none.
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
        received.append(buf, static_cast<std::size_t>(n));
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, which then returns early and
  // lets the join finish. The joinable check covers a test that has already joined the thread.
  ~OneShotServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (thread.joinable()) thread.join();
  }
};

// Joins the data chunks in order and puts the other command kinds into `ends`, which may be null
// when the caller doesn't need them.
std::string app_data(const std::vector<kuvo_tun::TunTcpCommand>& commands,
                     std::vector<TcpCommandKind>* ends) {
  std::string data;
  for (const auto& c : commands) {
    if (c.kind == TcpCommandKind::Data) {
      data.append(c.chunk.begin(), c.chunk.end());
    } else if (ends) {
      ends->push_back(c.kind);
    }
  }
  return data;
}

TEST(TcpFlowTask, DirectFlowSendsTheSniffedChunkFirstAndUncounted) {
  auto server = std::make_unique<OneShotServer>("pong");
  auto instance = instance_to(kuvo_transport::DirectOutbound{});
  instance->sniffing = true;
  Stepper step;
  // The clock is a member of `step`, so the shared pointer gets a deleter that does nothing;
  // `step` has to outlive the flow.
  auto clock = std::shared_ptr<kuvo_common::runtime::Clock>(&step.clock, [](auto*) {});
  StackEnd stack(kTcpFlowSource, {IpAddr::v4(127, 0, 0, 1), server->port});
  const std::string head = "GET / HTTP/1.1\r\nHost: web.example\r\n\r\n";
  stack.send(head);
  // Sent apart from the head so that the sniffed first chunk and the relayed rest can be told
  // apart in the totals.
  stack.send("BODY");
  stack.finish();
  auto done = step.start(tcp_flow_task(std::move(*stack.conn), instance, clock));
  ASSERT_TRUE(step.settle_until(done, 5000ms));
  // The join makes the thread's writes to `received` visible before they are compared below.
  server->thread.join();

  EXPECT_EQ(server->received, head + "BODY");
  std::vector<TcpCommandKind> ends;
  EXPECT_EQ(app_data(stack.drain(), &ends), "pong");
  EXPECT_EQ(ends, std::vector{TcpCommandKind::ShutdownWrite});
  // Only the 4 bytes of "BODY" count as upload; the head reached the server but is left out. The 4
  // downloaded bytes are "pong".
  EXPECT_EQ(instance->totals->upload.load(), 4u) << "the sniffed chunk was counted";
  EXPECT_EQ(instance->totals->download.load(), 4u);
}

TEST(TcpFlowTask, NetworkChangeResetsARunningFlow) {
  kuvo_common::LogCapture log;
  // A listener that never answers: the flow sits in its relay.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  auto instance = instance_to(kuvo_transport::DirectOutbound{});
  Stepper step;
  auto clock = std::shared_ptr<kuvo_common::runtime::Clock>(&step.clock, [](auto*) {});
  instance->network_changed->send(1);  // before the flow: not its business
  StackEnd stack(kTcpFlowSource, {IpAddr::v4(127, 0, 0, 1), ntohs(a.sin_port)});
  auto done = step.start(tcp_flow_task(std::move(*stack.conn), instance, clock));
  // The connect goes through the real kernel, so short real sleeps between settles give it time to
  // complete; the backlog accepts it although nobody calls accept.
  for (int i = 0; i < 20; ++i) {
    step.settle();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  instance->network_changed->send(2);
  ASSERT_TRUE(step.settle_until(done));
  std::vector<TcpCommandKind> ends;
  app_data(stack.drain(), &ends);
  // A reset shows up as Close, in contrast to the ShutdownWrite of an orderly end.
  EXPECT_EQ(ends, std::vector{TcpCommandKind::Close});
  EXPECT_THAT(log.messages(),
              Contains(fmt::format("TCP 172.19.0.2:40000 → 127.0.0.1:{}: сеть сменилась — сброс",
                                   ntohs(a.sin_port))));
  ::close(fd);
}

TEST(TcpFlowTask, RejectOutboundWarnsWithItsRefusal) {
  kuvo_common::LogCapture log;
  auto instance = instance_to(kuvo_transport::RejectOutbound{});
  Stepper step;
  auto clock = std::shared_ptr<kuvo_common::runtime::Clock>(&step.clock, [](auto*) {});
  StackEnd stack(kTcpFlowSource, {IpAddr::v4(1, 2, 3, 4), 80});
  auto done = step.start(tcp_flow_task(std::move(*stack.conn), instance, clock));
  ASSERT_TRUE(step.settle_until(done));
  std::vector<TcpCommandKind> ends;
  app_data(stack.drain(), &ends);
  EXPECT_EQ(ends, std::vector{TcpCommandKind::Close});
  bool warned = false;
  // Looks at whole lines rather than messages, because the level matters here as well as the text.
  for (const auto& line : log.lines()) {
    warned |= line.level == kuvo_common::LogLevel::Warn &&
              line.message == "1.2.3.4:80 через reject: отказано правилом";
  }
  EXPECT_TRUE(warned);
}

TEST(TcpFlowTask, BrokenConnectionKindsAreNotWarnings) {
  using kuvo_common::EngineError;
  using kuvo_common::IoError;
  EXPECT_TRUE(is_broken_connection(EngineError::io(IoError::from_errno(ECONNRESET))));
  EXPECT_TRUE(is_broken_connection(EngineError::io(IoError::from_errno(EPIPE))));
  EXPECT_TRUE(
      is_broken_connection(EngineError::io(IoError::of_kind(kuvo_common::IoErrorKind::UnexpectedEof))));
  // A refused connect and a timeout fall outside the predicate, unlike a reset, a broken pipe or
  // an early end of data.
  EXPECT_FALSE(is_broken_connection(EngineError::io(IoError::from_errno(ECONNREFUSED))));
  EXPECT_FALSE(is_broken_connection(EngineError::timeout("прямой выход: адрес не отвечает")));
}

// --- DNS over TCP -------------------------------------------------------------------

Bytes a_query(std::uint16_t id, std::string_view name) {
  // The 12-byte header: the identifier high byte first, flags with recursion desired, one question
  // and three zero counts.
  Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    // Without another dot, find returns npos and the minimum turns it into the end of the name.
    // For "one.example" this writes 3 and "one", then 7 and "example"; start becomes 12, past the
    // size of 11, and the loop stops. Labels must be 1 to 63 bytes long, which is not checked.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The root label, then type A and class IN.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Adds the two-byte big-endian length that DNS over TCP puts before a message, so the message must
// not exceed 65535 bytes. The 29-byte query for "one.example" gets the prefix 0, 29.
Bytes framed(const Bytes& message) {
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

struct DnsBench {
  // Declaration order matters: `clock` points into `step`, so `step` must be built before it and
  // destroyed after it.
  std::shared_ptr<Instance> instance = instance_to(kuvo_transport::DirectOutbound{});
  Stepper step;
  std::shared_ptr<kuvo_common::runtime::Clock> clock{&step.clock, [](auto*) {}};
  StackEnd stack{kTcpFlowSource, {IpAddr::v4(8, 8, 8, 8), 53}};
  std::future<void> done;

  DnsBench() {
    auto resolver = std::make_shared<kuvo_net::dns::DnsResolver>();
    resolver->final_kind = kuvo_net::dns::DnsServerKind::Fake;
    // The counter lives in the lambda, so successive calls give addresses ending in 1, 2 and so
    // on.
    resolver->fake_ips = [n = 0](std::string_view) mutable -> std::optional<IpAddr> {
      return IpAddr::v4(198, 18, 0, static_cast<std::uint8_t>(++n));
    };
    instance->dns.resolver = resolver;
  }
  // Moves the connection out of the stack, so it can be called once per bench; the stack's sending
  // and draining still work afterwards.
  void start() { done = step.start(tcp_flow_task(std::move(*stack.conn), instance, clock)); }
  // The answers' identifiers, in the order they were written, and the end commands.
  std::vector<std::uint16_t> answers(std::vector<TcpCommandKind>* ends = nullptr) {
    std::vector<std::uint16_t> ids;
    for (const auto& c : stack.drain()) {
      if (c.kind != TcpCommandKind::Data) {
        if (ends) ends->push_back(c.kind);
        continue;
      }
      // The first two bytes are the length prefix, so the identifier follows in bytes 2 and 3. Two
      // answers merged into one chunk, or one split over two, would fail this check.
      EXPECT_EQ(c.chunk.size(), 2u + (c.chunk[0] << 8 | c.chunk[1]))
          << "one answer per chunk, with its length";
      ids.push_back(static_cast<std::uint16_t>(c.chunk[2] << 8 | c.chunk[3]));
    }
    return ids;
  }
};

TEST(DnsOverTcp, PipelinedAndSplitQueriesAreAnsweredInOrder) {
  DnsBench b;
  b.start();
  Bytes two = framed(a_query(1, "one.example"));
  const Bytes second = framed(a_query(2, "two.example"));
  two.insert(two.end(), second.begin(), second.end());
  b.stack.send(two);
  const Bytes third = framed(a_query(3, "three.example"));
  // Just the first half of the length prefix. The next piece of 8 bytes completes the prefix and
  // brings 7 bytes of the header, so neither a length nor a header may be assumed to arrive whole.
  b.stack.send(Bytes(third.begin(), third.begin() + 1));
  b.step.settle();
  // The first two answers must not wait for the third query to be complete. Draining here also
  // means that later calls return new answers only.
  EXPECT_EQ(b.answers(), (std::vector<std::uint16_t>{1, 2}));
  b.stack.send(Bytes(third.begin() + 1, third.begin() + 9));
  b.step.settle();
  EXPECT_TRUE(b.answers().empty());
  b.stack.send(Bytes(third.begin() + 9, third.end()));
  b.stack.finish();
  ASSERT_TRUE(b.step.settle_until(b.done));
  std::vector<TcpCommandKind> ends;
  EXPECT_EQ(b.answers(&ends), (std::vector<std::uint16_t>{3}));
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(b.instance->totals->upload.load() + b.instance->totals->download.load(), 0u);
}

TEST(DnsOverTcp, DeclaredLengthBounds) {
  struct Case {
    std::size_t length;
    bool refused;
  };
  // Covers both edges: 0 is refused, 4096 is the largest length taken and 4097 the first one above
  // it, sent as bytes 0x10, 0x01.
  for (const Case c : {Case{0, true}, Case{4097, true}, Case{4096, false}}) {
    SCOPED_TRACE(c.length);
    // A fresh capture for each case keeps one case's log line from satisfying or failing the next.
    kuvo_common::LogCapture log;
    DnsBench b;
    b.start();
    Bytes message(2 + c.length, 0);
    message[0] = static_cast<std::uint8_t>(c.length >> 8);
    message[1] = static_cast<std::uint8_t>(c.length);
    b.stack.send(message);
    b.stack.finish();
    ASSERT_TRUE(b.step.settle_until(b.done));
    std::vector<TcpCommandKind> ends;
    b.answers(&ends);
    const std::string line = fmt::format("DNS по TCP: длина {} — рвём соединение", c.length);
    if (c.refused) {
      EXPECT_EQ(ends, std::vector{TcpCommandKind::Close});
      EXPECT_THAT(log.messages(), Contains(line));
    } else {
      // Taken as a query (this one does not parse): no close from the flow.
      EXPECT_TRUE(ends.empty());
      EXPECT_THAT(log.messages(), ::testing::Not(Contains(line)));
    }
  }
}

TEST(DnsOverTcp, NetworkChangesDoNotTouchIt) {
  DnsBench b;
  b.start();
  // Lets the flow start waiting first, so the change arrives while it runs and not before it.
  b.step.settle();
  b.instance->network_changed->send(5);
  b.step.settle();
  EXPECT_NE(b.done.wait_for(0s), std::future_status::ready);
  b.stack.send(framed(a_query(9, "late.example")));
  b.step.settle();
  EXPECT_EQ(b.answers(), std::vector<std::uint16_t>{9});
}

}  // namespace
}  // namespace kuvo_core
