// The TCP routing decision over a small instance: fake addresses, sniffing, process
// rules, refusals and the node block list.
#include "kuvo-core/flows/flow_decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/tests/flow_bench.h"
#include "kuvo-net/blocklist/node_block_list.h"
#include "kuvo-net/dns/fakeip/fakeip.h"

namespace kuvo_core {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;
using kuvo_net::RouteAction;
using kuvo_net::Rule;
using testing::StackEnd;
using testing::Stepper;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Builds one TLS record holding a ClientHello whose sole extension is the server name. Each length
// is filled in from the inside out and only its low byte is written, so a name may have at most
// 199 bytes before the record length passes 255. For "api.node.example" (16 bytes) the extension
// takes 25 bytes, the body 68 and the record length is 72.
Bytes tls_hello(std::string_view name) {
  Bytes ext{0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t n = name.size();
  // The three lengths nest: n + 5 covers the list length, name type, name length and name; n + 3
  // leaves out the list length; n is the name alone. For 16 bytes they are 21, 19 and 16.
  ext[3] = static_cast<std::uint8_t>(n + 5);
  ext[5] = static_cast<std::uint8_t>(n + 3);
  ext[8] = static_cast<std::uint8_t>(n);
  ext.insert(ext.end(), name.begin(), name.end());
  Bytes body{3, 3};
  body.insert(body.end(), 32, 1);
  // In order: empty session id, two bytes of cipher suites with one suite, one null compression
  // method, then the two-byte length of the extensions.
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0, 0, static_cast<std::uint8_t>(ext.size())});
  body.insert(body.end(), ext.begin(), ext.end());
  // The record length counts the four-byte handshake header that follows it, hence body + 4, while
  // the handshake length counts the body alone.
  Bytes record{22,
               3,
               1,
               0,
               static_cast<std::uint8_t>(body.size() + 4),
               1,
               0,
               0,
               static_cast<std::uint8_t>(body.size())};
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// The host goes in verbatim, so a case can pass a port or a bracketed IPv6 literal. The blank line
// completes the header within a single chunk.
Bytes http_get(std::string_view host) {
  const std::string text = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  return Bytes(text.begin(), text.end());
}

// Outbounds: 0 direct, 1 naive, 2 reject. Rules in order:
//   10.9.0.0/16 → reject outbound;   domain blocked.example → reject action;
//   suffix node.example → naive;     protocol http + port 8080 → hijack-dns;
//   process curl → naive;            final: direct.
struct World {
  // Rule actions refer to these by index, so reordering them changes what the rules and the
  // expected outbound numbers mean.
  std::vector<kuvo_transport::OutboundHandler> outbounds{
      kuvo_transport::DirectOutbound{}, kuvo_transport::NaiveOutbound{}, kuvo_transport::RejectOutbound{}};
  kuvo_net::Router router;
  kuvo_net::FakeIpStore fake_ips{kuvo_net::kDefaultFakePool, std::nullopt};
  kuvo_net::NodeBlockList blocked;

  // Gives the same answer for any flow and ignores its arguments, so a case controls the process
  // rule only by whether routing() hands the finder over.
  struct FixedFinder : kuvo_net::ProcessFinder {
    std::optional<kuvo_net::ProcessInfo> answer;
    std::optional<kuvo_net::ProcessInfo> lookup_flow_process(kuvo_net::Network, const SocketAddr&) override {
      return answer;
    }
  } finder;

  World() {
    auto entry = [&](auto setup, RouteAction action) {
      Rule rule;
      setup(rule);
      router.entries.push_back({std::move(rule), action});
    };
    // Routing to the reject outbound is still a successful decision with outbound 2. The Reject
    // action of the next rule makes the decision itself fail with ByRule.
    entry(
        [](Rule& r) {
          kuvo_net::IpSet s;
          kuvo_net::add_cidr(s, "10.9.0.0/16");
          r.destination_addresses = kuvo_net::finish_ip_set(std::move(s));
        },
        {RouteAction::Route, 2});
    entry(
        [](Rule& r) {
          kuvo_net::DomainMatcher m;
          kuvo_net::add_domain_name(m, "blocked.example");
          r.domain = std::move(m);
        },
        {RouteAction::Reject, 0});
    entry(
        [](Rule& r) {
          kuvo_net::DomainMatcher m;
          kuvo_net::add_domain_suffix(m, "node.example");
          r.domain = std::move(m);
        },
        {RouteAction::Route, 1});
    // Protocol and port narrow the rule together: the HTTP case on port 80 passes it by and ends
    // at the final action.
    entry(
        [](Rule& r) {
          r.protocols = {"http"};
          r.ports = {8080};
        },
        {RouteAction::HijackDns, 0});
    entry([](Rule& r) { r.process_names = {"curl"}; }, {RouteAction::Route, 1});
    router.final_action = {RouteAction::Route, 0};
  }

  // The result holds bare pointers into this World, so the World must outlive any decision started
  // with it. A null finder is how the process lookup is switched off.
  FlowRouting routing(bool sniffing, bool processes = false) {
    FlowRouting r;
    r.router = &router;
    r.outbounds = &outbounds;
    r.fake_ips = &fake_ips;
    r.processes = processes ? &finder : nullptr;
    r.blocked = &blocked;
    r.sniffing = sniffing;
    return r;
  }
};

const SocketAddr kSource{IpAddr::v4(172, 19, 0, 2), 40000};

using Decided = std::optional<std::expected<TcpDecision, TcpRefusal>>;

// The connection and the clock are taken by reference and must live until the coroutine ends; the
// routing is kept by value in the coroutine's frame, so a temporary may be passed.
asio::awaitable<Decided> run_decision(kuvo_tun::TunTcpConn& conn, FlowRouting routing,
                                      kuvo_common::runtime::Clock& clock) {
  co_return co_await decide_tcp_flow(conn, routing, clock);
}

TEST(TcpDecision, Cases) {
  World world;
  // Both names get their addresses before any case runs, since the decision has to map the address
  // back to the name. The base and the last address of the pool are never given out here, and so
  // stand for fake addresses without a name.
  const IpAddr node_fake = *world.fake_ips.allocate_fake_ip("api.node.example");
  const IpAddr plain_fake = *world.fake_ips.allocate_fake_ip("plain.example");
  // The two blocked names differ in route: banned.node.example falls under the suffix rule and
  // goes to outbound 1, while banned.example fits no rule and goes direct, where the list must not
  // stop it.
  world.blocked.remember_blocked_name("banned.node.example");
  world.blocked.remember_blocked_name("banned.example");
  const IpAddr pool_base = IpAddr::v4(198, 18, 0, 0);
  const IpAddr pool_last = IpAddr::v4(198, 19, 255, 255);
  const IpAddr past_pool = IpAddr::v4(198, 20, 0, 0);
  const IpAddr v6 = *IpAddr::parse("2001:db8::5");

  // A case sets either refusal or target: without a refusal the check dereferences target.
  // Likewise keeps_chunk needs first to be set.
  struct Case {
    const char* what;
    SocketAddr destination;
    bool sniffing;
    std::optional<Bytes> first;  // the application's first chunk, sent before the decision starts
    bool processes = false;
    // expected
    std::optional<TcpRefusal> refusal = std::nullopt;
    std::optional<TargetHost> target = std::nullopt;
    std::size_t outbound = 0;
    std::optional<std::string_view> protocol = std::nullopt;
    bool keeps_chunk = false;
    std::string line = "";  // a debug or trace line the decision writes
  };
  // Neighbouring cases differ in one condition to show which one decides. The mixed-case server
  // name must come out in lower case, and "localhost" must leave the address as target yet still
  // report "tls".
  const std::vector<Case> cases = {
      {"address, sniffing off: the chunk stays with the application",
       {IpAddr::v4(93, 184, 216, 34), 443},
       false,
       tls_hello("api.node.example"),
       false,
       std::nullopt,
       TargetHost(IpAddr::v4(93, 184, 216, 34)),
       0},
      {"sniffed server name routes by name",
       {IpAddr::v4(93, 184, 216, 34), 443},
       true,
       tls_hello("API.Node.Example"),
       false,
       std::nullopt,
       TargetHost(std::string("api.node.example")),
       1,
       "tls",
       true,
       "172.19.0.2:40000 → 93.184.216.34:443: нюхом api.node.example"},
      {"an address rule still sees the given address",
       {IpAddr::v4(10, 9, 1, 1), 443},
       true,
       tls_hello("api.node.example"),
       false,
       std::nullopt,
       TargetHost(std::string("api.node.example")),
       2,
       "tls",
       true},
      {"name without a dot: protocol only",
       {IpAddr::v4(1, 1, 1, 1), 443},
       true,
       tls_hello("localhost"),
       false,
       std::nullopt,
       TargetHost(IpAddr::v4(1, 1, 1, 1)),
       0,
       "tls",
       true},
      {"Host with an IPv6 literal becomes an address target",
       {IpAddr::v4(1, 1, 1, 1), 80},
       true,
       http_get("[2001:db8::7]:80"),
       false,
       std::nullopt,
       TargetHost(*IpAddr::parse("2001:db8::7")),
       0,
       "http",
       true},
      {"hijack-dns refuses like reject",
       {IpAddr::v4(1, 1, 1, 1), 8080},
       true,
       http_get("web.example:8080"),
       false,
       TcpRefusal::ByRule,
       std::nullopt,
       0,
       std::nullopt,
       false,
       "TCP 172.19.0.2:40000 → web.example:8080: отказ по правилам"},
      {"a reject rule by sniffed name",
       {IpAddr::v4(1, 1, 1, 1), 443},
       true,
       tls_hello("blocked.example"),
       false,
       TcpRefusal::ByRule,
       std::nullopt,
       0,
       std::nullopt,
       false,
       "TCP 172.19.0.2:40000 → blocked.example:443: отказ по правилам"},
      {"fake address gives its name, without waiting for bytes",
       {node_fake, 443},
       true,
       std::nullopt,
       false,
       std::nullopt,
       TargetHost(std::string("api.node.example")),
       1},
      {"fake name to the direct outbound",
       {plain_fake, 80},
       true,
       std::nullopt,
       false,
       std::nullopt,
       TargetHost(std::string("plain.example")),
       0},
      {"pool base without a name",
       {pool_base, 443},
       true,
       std::nullopt,
       false,
       TcpRefusal::FakeWithoutName,
       std::nullopt,
       0,
       std::nullopt,
       false,
       "подставной адрес 198.18.0.0 без имени — отказ"},
      {"last pool address without a name",
       {pool_last, 443},
       false,
       std::nullopt,
       false,
       TcpRefusal::FakeWithoutName},
      {"just past the pool is an address",
       {past_pool, 443},
       false,
       std::nullopt,
       false,
       std::nullopt,
       TargetHost(past_pool),
       0},
      {"IPv6 never asks the store", {v6, 443}, false, std::nullopt, false, std::nullopt, TargetHost(v6), 0},
      {"blocked name through a node",
       {IpAddr::v4(1, 1, 1, 1), 443},
       true,
       tls_hello("banned.node.example"),
       false,
       TcpRefusal::NodeBlocked,
       std::nullopt,
       0,
       std::nullopt,
       false,
       "TCP 172.19.0.2:40000 → banned.node.example:443: в списке блокировки ноды, сброс"},
      {"direct flows never ask the block list",
       {IpAddr::v4(1, 1, 1, 1), 443},
       true,
       tls_hello("banned.example"),
       false,
       std::nullopt,
       TargetHost(std::string("banned.example")),
       0,
       "tls",
       true},
      {"process rule with the lookup on",
       {IpAddr::v4(1, 1, 1, 1), 443},
       false,
       std::nullopt,
       true,
       std::nullopt,
       TargetHost(IpAddr::v4(1, 1, 1, 1)),
       1},
  };
  // Set for the whole table, yet the cases with the lookup off must still go elsewhere than the
  // curl rule, as they get no finder.
  world.finder.answer = kuvo_net::make_process_info("/usr/bin/curl");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvo_common::LogCapture log;
    // The clock, connection and log are new for each case, so queued chunks and messages can't
    // leak into the next; the World is shared.
    Stepper step;
    StackEnd stack(kSource, c.destination);
    // Queued before the decision starts, so the sniff finds it without waiting. Cases with
    // sniffing on and no chunk must be settled by the address alone, or they would hang on the
    // unmoving clock and fail.
    if (c.first) stack.send(*c.first);
    auto decided = step.start(run_decision(*stack.conn, world.routing(c.sniffing, c.processes), step.clock));
    // Every case here decides without the clock moving: nothing waits out the sniff.
    ASSERT_TRUE(step.settle_until(decided));
    auto result = std::move(*decided.get());
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.refusal);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->target, *c.target);
      // The port comes from the connection even when the target was replaced by a sniffed or fake
      // name.
      EXPECT_EQ(result->port, c.destination.port);
      EXPECT_EQ(result->outbound, c.outbound);
      EXPECT_EQ(result->protocol, c.protocol);
      // Bytes read for sniffing have left the connection's queue, so the decision must hand them
      // back unchanged, or the application's opening data would be lost. With sniffing off they
      // stay queued.
      EXPECT_EQ(result->first_chunk.has_value(), c.keeps_chunk);
      if (c.keeps_chunk) {
        EXPECT_EQ(*result->first_chunk, *c.first);
      }
      EXPECT_EQ(result->from_fake, c.destination.ip == node_fake || c.destination.ip == plain_fake);
    }
    if (!c.line.empty()) {
      EXPECT_THAT(log.messages(), ::testing::Contains(c.line));
    }
  }
}

TEST(TcpDecision, SniffWaitsAtMost150MsAndNotForAClosedApplication) {
  World world;
  {
    Stepper step;
    StackEnd stack(kSource, {IpAddr::v4(1, 1, 1, 1), 443});
    auto decided = step.start(run_decision(*stack.conn, world.routing(true), step.clock));
    // Lets the coroutine reach its timed wait before the clock moves; otherwise the 150 ms would
    // be counted from a later moment.
    step.settle();
    step.advance(149ms);
    EXPECT_FALSE(decided.wait_for(0s) == std::future_status::ready) << "gave up before the wait ended";
    // 149 + 1 brings the clock to exactly 150 ms, so the wait must end at the limit itself and not
    // after it.
    step.advance(1ms);
    ASSERT_TRUE(step.settle_until(decided));
    auto result = std::move(*decided.get());
    ASSERT_TRUE(result);
    // Running out of time is no refusal: the flow is decided by address, with no chunk and no
    // protocol.
    EXPECT_FALSE(result->first_chunk);
    EXPECT_FALSE(result->protocol);
    // A chunk that comes later is the relay's.
    stack.send("late");
    // Shows that the abandoned sniff left no pending read behind that would swallow this chunk.
    auto later = step.start(stack.conn->read_chunk());
    ASSERT_TRUE(step.settle_until(later));
    EXPECT_EQ(later.get(), Bytes({'l', 'a', 't', 'e'}));
  }
  {
    Stepper step;
    StackEnd stack(kSource, {IpAddr::v4(1, 1, 1, 1), 443});
    // Closed before the decision starts and with the clock never advanced, so the end of the data
    // alone has to finish the sniff.
    stack.finish();
    auto decided = step.start(run_decision(*stack.conn, world.routing(true), step.clock));
    ASSERT_TRUE(step.settle_until(decided));
    auto result = std::move(*decided.get());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->first_chunk);
  }
}

TEST(TcpDecision, FlowRoutingOfAnInstanceHonoursTheProcessSwitch) {
  Instance instance;
  auto context = std::make_shared<BuildContext>();
  // The lookup object exists from the start, so the null pointer expected below can come only from
  // the instance's switch, which is off by default.
  context->process_lookup = std::make_shared<kuvo_net::ProcessLookup>();
  instance.context = context;
  instance.router = std::make_shared<kuvo_net::Router>();
  instance.sniffing = true;
  EXPECT_EQ(flow_routing(instance).processes, nullptr);
  instance.process_lookup = true;
  // Comparing addresses shows that the routing borrows the instance's own objects; the instance
  // has to outlive it.
  EXPECT_EQ(flow_routing(instance).processes, context->process_lookup.get());
  EXPECT_TRUE(flow_routing(instance).sniffing);
  EXPECT_EQ(flow_routing(instance).router, instance.router.get());
}

}  // namespace
}  // namespace kuvo_core
