// The resolver's decisions, with stand-in upstream servers on a manual clock.
#include "kuvo-net/dns/resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kuvo-common/log_capture.h"
#include "kuvo-net/dns/tests/manual_runner.h"
#include "kuvo-net/dns/tests/wire.h"
#include "kuvo-net/dns/texts.h"
#include "kuvo-net/router/domain.h"

namespace kuvo_net::dns {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using testing::Wire;
using namespace std::chrono_literals;

// The only server the fixture gives to NetworkResolvers. Upstream ignores the address it is asked
// at, so the value serves only to fill the server list.
const SocketAddr kUpstream{IpAddr::v4(10, 0, 0, 53), 53};

// Answers by name: a fixed reply body under the query's own header id and question.
class Upstream {
 public:
  // name → the answer records' (type, ttl, data) list; rcode 3 for names not listed.
  struct Record {
    std::uint16_t type;
    std::uint32_t ttl;
    // Written into the reply as it stands, so a name inside it must already be in wire form, with
    // compression pointers that fit the reply's layout.
    std::vector<std::uint8_t> data;
  };
  // The lookup is an exact string match against the name parse_dns_question returns, so letter
  // case counts.
  std::map<std::string, std::vector<Record>> zone;
  // Consulted before zone. A reply here needs at least two bytes, because answer() overwrites the
  // first two with the query's id.
  std::map<std::string, Bytes> raw;  // a whole reply as it is (its id replaced)
  // Each query in order of arrival, recorded before it is parsed. Tests compare its size to tell a
  // forwarded query from one answered by the cache or by a rule.
  std::vector<Bytes> asked;

  ServerQueryFn fn() {
    // The lambda holds a pointer to this object, so the Upstream must outlive the resolver that
    // calls it. It is not a coroutine itself: it passes the query on by value, so the coroutine
    // frame of answer() owns its share of the bytes.
    return [this](SocketAddr, std::shared_ptr<const Bytes> q,
                  bool) -> asio::awaitable<EngineResult<ServerAnswer>> { return answer(std::move(q)); };
  }

 private:
  asio::awaitable<EngineResult<ServerAnswer>> answer(std::shared_ptr<const Bytes> q) {
    asked.push_back(*q);
    const auto question = parse_dns_question(*q);
    if (auto it = raw.find(question->name); it != raw.end()) {
      Bytes reply = it->second;
      // The id is the first two bytes of a DNS message. Copying it makes a canned reply, stored
      // with any id, match the query being answered.
      reply[0] = (*q)[0];
      reply[1] = (*q)[1];
      co_return ServerAnswer{reply, false};
    }
    auto it = zone.find(question->name);
    Wire w;
    // Both flag words mark a response with recursion desired and available; the low four bits are
    // the rcode, 3 for an unlisted name and 0 for a listed one. A listed name with an empty record
    // list gives rcode 0 and no answers.
    w.header(question->id, it == zone.end() ? 0x8183 : 0x8180, 1,
             it == zone.end() ? 0 : static_cast<std::uint16_t>(it->second.size()));
    w.name(question->name).u16(question->qtype).u16(question->qclass);
    if (it != zone.end()) {
      for (const auto& r : it->second) {
        // The question's name starts right after the 12-byte header, so a pointer to offset 12
        // makes it the owner of each record. The 1 after the type is class IN, and the data length
        // must equal the bytes appended next.
        w.pointer(12).u16(r.type).u16(1).u32(r.ttl).u16(static_cast<std::uint16_t>(r.data.size()));
        w.bytes.insert(w.bytes.end(), r.data.begin(), r.data.end());
      }
    }
    co_return ServerAnswer{w.bytes, false};
  }
};

struct ResolverFixture {
  testing::ManualRunner run;
  Upstream upstream;
  DnsResolver resolver;
  std::map<std::string, IpAddr> fakes;
  std::vector<std::string> blocked;

  ResolverFixture() {
    resolver.network = std::make_shared<NetworkResolvers>(
        std::vector<SocketAddr>{kUpstream}, std::vector<SocketAddr>{}, run.clock, upstream.fn());
    // The cache reads the same manual clock as the runner, so advance_to ages its entries without
    // real waiting. The lambda keeps its own copy of the clock handle.
    resolver.cache =
        std::make_unique<DnsCache>(DnsCache::kResolverCapacity, [clock = run.clock] { return clock->now(); });
    // Stands in for the fake address store. A name with a space is refused; another gets
    // 198.18.0.N, where N is the count of names so far plus one. try_emplace leaves a known name's
    // address alone and drops the new candidate, so repeated questions agree.
    resolver.fake_ips = [this](std::string_view name) -> std::optional<IpAddr> {
      if (name.find(' ') != std::string_view::npos) return std::nullopt;
      auto [it, added] = fakes.try_emplace(
          std::string(name), IpAddr::v4(198, 18, 0, static_cast<std::uint8_t>(fakes.size() + 1)));
      return it->second;
    };
    // The comparison is exact, so a lower-case entry catches a mixed-case question only if the
    // handler lowers the name before calling this.
    resolver.blocked = [this](std::string_view name) {
      return std::find(blocked.begin(), blocked.end(), name) != blocked.end();
    };
  }

  // Runs the handler to completion before returning, so the query and process passed by reference
  // stay alive for the whole coroutine, even when the query is a temporary. A null process means
  // the caller is not known.
  EngineResult<Bytes> ask(const Bytes& query, const ProcessInfo* process = nullptr) {
    auto f = run.start(handle_dns_query(resolver, query, std::nullopt, process));
    run.run_until(f);
    return f.get();
  }
  // Drives resolve_host in the same way; the result is a list of addresses instead of a wire
  // reply.
  EngineResult<std::vector<IpAddr>> resolve(std::string_view host) {
    auto f = run.start(resolve_host(resolver, host));
    run.run_until(f);
    return f.get();
  }
};

// A Rule with no conditions set; the tests count on it matching any query.
Rule any_rule() { return Rule{}; }
Rule aaaa_rule() {
  Rule r;
  r.query_types = {kTypeAaaa};
  return r;
}

// The reply's header fields and records, read back.
struct Reply {
  std::uint16_t id;
  std::uint8_t rcode;
  DnsQuestion question;
  std::vector<IpAddr> addresses;
  std::uint32_t ttl;
};
// Dereferences the parsed question and answer unchecked, so it suits only replies that parse. A
// reply with TTLs 300 and 60 reads back as ttl 60, the smallest.
Reply read_reply(const Bytes& bytes) {
  Reply r{};
  r.id = message_id(bytes);
  r.rcode = response_code(bytes);
  r.question = *parse_dns_question(bytes);
  const auto a = parse_dns_answer(bytes);
  r.addresses = a->addresses;
  r.ttl = a->ttl;
  return r;
}

// Each case sets up two stages that would answer differently, so the result shows which one ran
// first. NXDOMAIN marks the block list; the IPv6 strategy, a reject rule and a refused name give
// NoError with no addresses.
TEST(HandleDnsQuery, BlockListThenStrategyThenRules) {
  struct Case {
    std::string what;
    std::vector<std::string> blocked;
    bool ipv6;
    std::vector<DnsRuleEntry> rules;
    Bytes query;
    std::uint8_t rcode;
    std::vector<IpAddr> addresses;
  };
  const auto fake1 = IpAddr::v4(198, 18, 0, 1);
  // The blocked query is written in mixed case against a lower-case list entry. The last query is
  // built by hand: a three-byte label "a b", the closing zero, type 1 and class 1, so that the
  // space makes the fixture's fake_ips refuse the name.
  const Case cases[] = {
      {"blocked before a fake rule",
       {"blocked.example"},
       true,
       {{any_rule(), DnsServerKind::Fake}},
       Wire::query(7, "Blocked.Example", 1).bytes,
       kRcodeNxDomain,
       {}},
      {"ipv4_only before the rules",
       {},
       false,
       {{any_rule(), DnsServerKind::Fake}},
       Wire::query(7, "v6.example", kTypeAaaa).bytes,
       kRcodeNoError,
       {}},
      {"ipv4_only leaves A alone",
       {},
       false,
       {{any_rule(), DnsServerKind::Fake}},
       Wire::query(7, "v6.example", kTypeA).bytes,
       kRcodeNoError,
       {fake1}},
      {"reject rule",
       {},
       true,
       {{aaaa_rule(), DnsReject{}}, {any_rule(), DnsServerKind::Fake}},
       Wire::query(7, "r.example", kTypeAaaa).bytes,
       kRcodeNoError,
       {}},
      {"first matching rule wins",
       {},
       true,
       {{aaaa_rule(), DnsServerKind::Fake}, {any_rule(), DnsReject{}}},
       Wire::query(7, "f.example", kTypeAaaa).bytes,
       kRcodeNoError,
       {fake1}},
      {"a name the store refuses",
       {},
       true,
       {{any_rule(), DnsServerKind::Fake}},
       Wire().header(7, 0x0100, 1, 0).raw({3, 'a', ' ', 'b', 0, 0, 1, 0, 1}).bytes,
       kRcodeNoError,
       {}},
  };
  for (const auto& c : cases) {
    ResolverFixture f;
    f.blocked = c.blocked;
    f.resolver.ipv6 = c.ipv6;
    f.resolver.rules = c.rules;
    const auto answer = f.ask(c.query);
    ASSERT_TRUE(answer) << c.what;
    const Reply r = read_reply(*answer);
    EXPECT_EQ(r.id, 7) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.question, *parse_dns_question(c.query)) << c.what << ": the question is echoed";
    EXPECT_EQ(r.addresses, c.addresses) << c.what;
    // Blocking, the strategy, rejection and fake answers are all decided locally, so no query may
    // leak to the server.
    EXPECT_TRUE(f.upstream.asked.empty()) << c.what;
  }
}

TEST(HandleDnsQuery, RulesSeeTheQueryAsAUdpFlowToPort53) {
  // A matching rule rejects (no records); otherwise the final kind hands out a fake address.
  auto rule = [](auto&& set) {
    Rule r;
    set(r);
    return r;
  };
  struct Case {
    std::string what;
    Rule rule;
    bool with_process;
    bool matches;
  };
  // Conditions come mostly in pairs, one that fits the query and one that does not, so a condition
  // that is ignored or that never matches fails one of the two.
  const Case cases[] = {
      {"domain suffix, name lowered", rule([](Rule& r) {
         // The domain matcher is optional and starts out empty, so it has to be created before a
         // suffix can be added through it.
         r.domain.emplace();
         add_domain_suffix(*r.domain, "ads.example");
       }),
       false, true},
      {"other domain", rule([](Rule& r) {
         r.domain.emplace();
         add_domain_suffix(*r.domain, "other.example");
       }),
       false, false},
      {"port 53", rule([](Rule& r) { r.ports = {53}; }), false, true},
      {"port 443", rule([](Rule& r) { r.ports = {443}; }), false, false},
      {"protocol dns", rule([](Rule& r) { r.protocols = {"dns"}; }), false, true},
      {"protocol tls", rule([](Rule& r) { r.protocols = {"tls"}; }), false, false},
      {"network udp", rule([](Rule& r) { r.network = NetworkMatch::Udp; }), false, true},
      {"network tcp", rule([](Rule& r) { r.network = NetworkMatch::Tcp; }), false, false},
      {"process of the caller", rule([](Rule& r) { r.process_names = {"app"}; }), true, true},
      {"no process known", rule([](Rule& r) { r.process_names = {"app"}; }), false, false},
  };
  // The rules compare with the name "app", not with the full path.
  const ProcessInfo process{"/usr/bin/app", "app"};
  for (const auto& c : cases) {
    ResolverFixture f;
    f.resolver.final_kind = DnsServerKind::Fake;
    // With this single rule in front of a Fake final kind, an empty address list can only mean
    // that the rule matched. The query says "x.ADS.example", so the suffix case also needs the
    // name lowered before the rules run.
    f.resolver.rules = {{c.rule, DnsReject{}}};
    const auto answer =
        f.ask(Wire::query(9, "x.ADS.example", kTypeA).bytes, c.with_process ? &process : nullptr);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(read_reply(*answer).addresses.empty(), c.matches) << c.what;
  }
}

TEST(HandleDnsQuery, FakeAnswersCarryAnARecordWithTtlOne) {
  ResolverFixture f;
  f.resolver.rules = {{any_rule(), DnsServerKind::Fake}};
  // The AAAA question comes first, so the address is assigned under one type and then asked for
  // again under the other.
  const auto first = f.ask(Wire::query(1, "x.example", kTypeAaaa).bytes);
  const auto again = f.ask(Wire::query(2, "x.example", kTypeA).bytes);
  const auto other = f.ask(Wire::query(3, "y.example", kTypeA).bytes);
  const Reply r1 = read_reply(*first), r2 = read_reply(*again), r3 = read_reply(*other);
  EXPECT_EQ(r1.addresses, std::vector<IpAddr>{IpAddr::v4(198, 18, 0, 1)});
  EXPECT_EQ(r1.ttl, 1u);
  EXPECT_EQ(r1.question.qtype, kTypeAaaa);
  EXPECT_EQ(r2.addresses, r1.addresses) << "the same name keeps its address";
  EXPECT_NE(r3.addresses, r1.addresses);
  // The record is an A record whatever the question's type.
  EXPECT_EQ(read_reply(*first).addresses[0].is_v4(), true);
}

TEST(HandleDnsQuery, ForwardsByteForByteAndCachesAddresses) {
  ResolverFixture f;
  // The two TTLs differ so that the test can show which one sets the cache lifetime: 60, not 300.
  f.upstream.zone["two.example"] = {{1, 300, {10, 0, 0, 1}}, {1, 60, {10, 0, 0, 2}}};
  // Type 5 is CNAME. Its data is the label "c" followed by a pointer to offset 12, that is
  // c.cname.example, so the reply parses but carries no address.
  f.upstream.zone["cname.example"] = {{5, 300, {1, 'c', 0xC0, 12}}};
  const Bytes query = Wire::query(0xABCD, "two.example", 1).bytes;
  const auto first = f.ask(query);
  ASSERT_TRUE(first);
  ASSERT_EQ(f.upstream.asked.size(), 1u);
  EXPECT_EQ(f.upstream.asked[0], query) << "the query goes upstream unchanged";
  EXPECT_EQ(message_id(*first), 0xABCD);
  EXPECT_EQ(read_reply(*first).ttl, 60u) << "the answer is passed on with its own TTLs";

  // The entry was stored with 60 seconds to live, so after 20 the cached reply must show 40. Its
  // id and question come from the new query, not from the one that filled the cache.
  f.run.advance_to(f.run.clock->now() + 20s);
  const auto cached = f.ask(Wire::query(0x0102, "two.example", 1).bytes);
  EXPECT_EQ(f.upstream.asked.size(), 1u) << "answered from the cache";
  const Reply r = read_reply(*cached);
  EXPECT_EQ(r.id, 0x0102);
  EXPECT_EQ(r.question.name, "two.example");
  EXPECT_EQ(r.addresses, (std::vector<IpAddr>{IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2)}));
  EXPECT_EQ(r.ttl, 40u);

  // Another 40 seconds bring the entry to exactly 60, and at that point it must already count as
  // expired.
  f.run.advance_to(f.run.clock->now() + 40s);
  f.ask(Wire::query(0x0103, "two.example", 1).bytes);
  EXPECT_EQ(f.upstream.asked.size(), 2u) << "expired after the smallest TTL";

  // No addresses: passed on, not cached.
  f.ask(Wire::query(5, "cname.example", 1).bytes);
  f.ask(Wire::query(6, "cname.example", 1).bytes);
  // Two queries for two.example plus both for cname.example, since neither of the latter may be
  // served from the cache.
  EXPECT_EQ(f.upstream.asked.size(), 4u);
}

TEST(HandleDnsQuery, UnreadableAnswerPassesUnchanged) {
  ResolverFixture f;
  Wire looped;
  looped.header(0, 0x8180, 1, 1).name("loop.example").u16(1).u16(1);
  // The size is read before the pointer is appended, so the pointer targets itself. Here the
  // header takes 12 bytes, the name 14 and type with class 4, so the pointer sits at offset 30 and
  // refers to offset 30.
  looped.pointer(static_cast<std::uint16_t>(looped.bytes.size()))
      .u16(1)
      .u16(1)
      .u32(300)
      .u16(4)
      .raw({1, 2, 3, 4});
  // It goes into raw because zone replies are always built with a valid owner pointer.
  f.upstream.raw["loop.example"] = looped.bytes;
  const Bytes query = Wire::query(0x7777, "loop.example", 1).bytes;
  const auto first = f.ask(query);
  ASSERT_TRUE(first);
  // The stored reply has id 0, so the only permitted difference is the query's id 0x7777 in the
  // first two bytes.
  Bytes expected = looped.bytes;
  expected[0] = 0x77;
  expected[1] = 0x77;
  EXPECT_EQ(*first, expected);
  f.ask(query);
  EXPECT_EQ(f.upstream.asked.size(), 2u) << "not cached";
}

TEST(HandleDnsQuery, RemoteRuleWithoutRemoteResolverAsksTheNetwork) {
  // Created before the fixture so that it is already capturing when the resolver runs.
  kuvo_common::LogCapture log;
  ResolverFixture f;
  f.upstream.zone["r.example"] = {{1, 30, {10, 9, 9, 9}}};
  f.resolver.rules = {{any_rule(), DnsServerKind::Remote}};
  const auto answer = f.ask(Wire::query(3, "r.example", 1).bytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_reply(*answer).addresses, std::vector<IpAddr>{IpAddr::v4(10, 9, 9, 9)});
  // Whole lines are compared, so editing the matching formats in texts.h breaks this test. The
  // first line carries the complete error text in brackets, including the prefix added to Resolve
  // errors.
  const auto lines = log.messages();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "DNS: r.example: резолвера через туннель нет (имя не разрешилось: удалённый резолвер не "
                "настроен), спрашиваем местный"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DNS r.example (через туннель) → [10.9.9.9]"), lines.end())
      << "the summary names the rule's kind, not the substitute's";
}

TEST(HandleDnsQuery, MalformedQueriesFail) {
  ResolverFixture f;
  // Five bytes cannot hold the 12-byte header. With no id and question to echo, the handler
  // returns an error instead of a reply.
  const auto r = f.ask(Bytes(5, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::protocol(text::kMessageTooShort));
}

TEST(ResolveHost, LiteralsNamesAndEmptyAnswers) {
  ResolverFixture f;
  f.upstream.zone["Host.example"] = {{1, 120, {10, 1, 1, 1}}, {1, 120, {10, 1, 1, 2}}};
  f.upstream.zone["host.example"] = {{1, 120, {10, 2, 2, 2}}};

  // Address literals of either family come back as they are, without a question to the server.
  EXPECT_EQ(*f.resolve("192.0.2.7"), std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 7)});
  EXPECT_EQ(*f.resolve("2001:db8::5"), std::vector<IpAddr>{*IpAddr::parse("2001:db8::5")});
  EXPECT_TRUE(f.upstream.asked.empty());

  // The host text is used unchanged in the question and the cache key.
  const auto a = f.resolve("Host.example");
  ASSERT_TRUE(a);
  // One query of type A is expected; no AAAA lookup goes with it.
  ASSERT_EQ(f.upstream.asked.size(), 1u);
  const auto question = parse_dns_question(f.upstream.asked[0]);
  EXPECT_EQ(question->qtype, kTypeA);
  // Byte 2 is the high half of the flags. The value 0x01 sets the recursion bit and leaves the
  // response bit and opcode at zero.
  EXPECT_EQ(f.upstream.asked[0][2], 0x01) << "recursion desired";
  EXPECT_EQ(*f.resolve("Host.example"), *a);
  EXPECT_EQ(f.upstream.asked.size(), 1u) << "the second comes from the cache";

  // The name is in neither map, so the server replies with rcode 3 and no records. An empty result
  // is reported as an error, not as an empty list.
  const auto missing = f.resolve("nx.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(kuvo_common::fmt_engine_error(missing.error()),
            "имя не разрешилось: nx.example: адресов не вернулось");
}

}  // namespace
}  // namespace kuvo_net::dns
