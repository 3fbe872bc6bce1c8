/*
 * Tests how the DNS part of a configuration becomes a running resolver. The first four tests call
 * one step each with hand-built servers and rules: the fake address store, the network and
 * fallback resolver lists, the remote plan, and the compiled rule targets. The last test runs
 * build_instance and checks that the same steps arrive joined in one instance, sharing the fake
 * address store and the block list with the resolver. Table cases pass a text to each expectation,
 * so a failure names the case that broke. Files are written to a temporary directory before the
 * store that reads them is built.
 */
#include "kuvo-core/build/dns_build.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kuvo-common/log_capture.h"
#include "kuvo-net/blocklist/node_block_list.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo/settings.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_core {
namespace {

using kuvo_common::EngineErrorKind;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_net::dns::DnsReject;
using kuvo_net::dns::DnsServerKind;

// Arguments fill the DnsServer aggregate by position: tag, type, address, detour, range. To set
// only the range, a caller has to pass std::nullopt for the two fields before it.
config::DnsServer server(std::string tag, std::string type, std::optional<std::string> address = std::nullopt,
                         std::optional<std::string> detour = std::nullopt,
                         std::optional<std::string> range = std::nullopt) {
  return config::DnsServer{std::move(tag), std::move(type), std::move(address), std::move(detour),
                           std::move(range)};
}

// The parse result is dereferenced unchecked, so pass only valid IP literals, without brackets or
// a port.
SocketAddr sa(std::string_view ip, std::uint16_t port = 53) { return SocketAddr{*IpAddr::parse(ip), port}; }

TEST(DnsBuild, FakeIpStore) {
  // The expected count of 1 in the first check means that two of these three lines yield no pair,
  // and that such lines do not make the build of the store fail.
  kuvo_test::TempDir dir{"kuvo-dns-build"};
  { std::ofstream(dir / "cache.fakeip") << "7 seven.example\n0 zero.example\nbad line\n"; }
  // The configured path ends in .db while the pairs live beside it in cache.fakeip: the store
  // swaps the extension.
  const auto cache = dir / "cache.db";
  // ASSERT_TRUE returns from this lambda only, which is why the lambda returns void; later checks
  // still run after a failed one.
  auto check = [](const std::string& what, std::vector<config::DnsServer> servers, bool enabled,
                  std::optional<std::filesystem::path> cache_path,
                  std::optional<std::filesystem::path> default_path, kuvo_net::FakePool pool,
                  std::optional<std::filesystem::path> file, std::size_t restored) {
    config::Config cfg;
    cfg.dns.servers = std::move(servers);
    cfg.experimental.cache_file.enabled = enabled;
    cfg.experimental.cache_file.path = std::move(cache_path);
    const auto store = build_fake_ip_store(cfg, default_path, {});
    ASSERT_TRUE(store) << what;
    EXPECT_EQ((*store)->pool(), pool) << what;
    EXPECT_EQ((*store)->file(), file) << what;
    EXPECT_EQ((*store)->pair_count(), restored) << what;
  };
  check("first fakeip server, base masked, enabled cache file",
        {server("u", "udp", std::nullopt, std::nullopt, "10.9.0.0/8"),
         server("f", "fakeip", std::nullopt, std::nullopt, "10.1.2.3/24"),
         server("g", "fakeip", std::nullopt, std::nullopt, "10.5.0.0/16")},
        true, cache, std::nullopt, {0x0A010200, 256}, dir / "cache.fakeip", 1);
  // The configured path is set here but has no effect while the cache file is disabled. No
  // other.fakeip exists, so a missing file gives an empty store, not an error.
  check("no range: the default pool; disabled cache file: the context's path", {server("f", "fakeip")}, false,
        cache, dir / "other.db", kuvo_net::kDefaultFakePool, dir / "other.fakeip", 0);
  // An enabled cache file without a path, and no default path either, leaves a store that has no
  // file.
  check("no file at all", {}, true, std::nullopt, std::nullopt, kuvo_net::kDefaultFakePool, std::nullopt, 0);

  config::Config cfg;
  // An IPv4 prefix cannot exceed 32 bits, so this range must be refused as a configuration error
  // instead of falling back to the default pool.
  cfg.dns.servers = {server("f", "fakeip", std::nullopt, std::nullopt, "10.0.0.0/33")};
  const auto refused = build_fake_ip_store(cfg, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineErrorKind::Config);
}

// Covers the order of preference for network resolvers: system addresses other than loopback, then
// configured ones, then system loopback, then configured loopback, and last the built-in address.
TEST(DnsBuild, NetworkAndFallbackResolvers) {
  const auto fallback1 = sa(kuvo::settings::dns_fallback_resolver_1);
  const auto fallback2 = sa(kuvo::settings::dns_fallback_resolver_2);
  struct Case {
    std::string what;
    std::vector<SocketAddr> system;
    std::vector<config::DnsServer> servers;
    std::vector<SocketAddr> network;
  };
  const Case cases[] = {
      {"system, loopback left out", {sa("127.0.0.53"), sa("10.0.0.1"), sa("::1")}, {}, {sa("10.0.0.1")}},
      {"only loopback anywhere",
       {sa("127.0.0.53")},
       {server("l", "local", "127.0.0.1:5353")},
       {sa("127.0.0.53")}},
      {"configured when the system has only loopback",
       {sa("127.0.0.53")},
       {server("u", "udp", "10.0.0.53"), server("x", "https", "10.0.0.99")},
       {sa("10.0.0.53")}},
      {"configured loopback when nothing else",
       {},
       {server("l", "local", "127.0.0.1:5353")},
       {sa("127.0.0.1", 5353)}},
      {"unparsable servers skipped",
       {},
       {server("u", "udp", "dns.example"), server("v", "udp", "[fd00::53]:54")},
       {sa("fd00::53", 54)}},
      {"nothing at all", {}, {}, {sa(kuvo::settings::fallback_system_resolver)}},
      {"a fallback already in the list", {fallback2}, {}, {fallback2}},
  };
  for (const auto& c : cases) {
    kuvo_common::LogCapture log;
    config::Dns dns;
    dns.servers = c.servers;
    const auto lists = select_resolvers(c.system, dns);
    EXPECT_EQ(lists.network, c.network) << c.what;
    // Fallbacks already among the network resolvers must not be listed twice. In the last case
    // fallback2 is the network list, so only fallback1 remains. The loop keeps the order, which
    // the vector comparison checks too.
    std::vector<SocketAddr> expected_fallback;
    for (const auto& f : {fallback1, fallback2}) {
      if (std::find(c.network.begin(), c.network.end(), f) == c.network.end()) expected_fallback.push_back(f);
    }
    EXPECT_EQ(lists.fallback, expected_fallback) << c.what;
    std::string network_text = "[";
    for (std::size_t i = 0; i < c.network.size(); ++i)
      network_text += (i ? ", " : "") + c.network[i].to_string();
    network_text += "]";
    // Comparing the whole vector requires exactly one captured message per call. Its text names
    // both built-in fallbacks, even in the case where the returned list holds only one.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"DNS: резолверы сети " + network_text + ", запасные [" +
                                       fallback1.to_string() + ", " + fallback2.to_string() + "]"})
        << c.what;
  }
}

TEST(DnsBuild, RemoteResolverFromTheFirstDetour) {
  // The plan stores the outbound's index from this map, not its tag: "node" becomes 1 and "direct"
  // becomes 0.
  const std::unordered_map<std::string, std::size_t> outbounds{{"direct", 0}, {"node", 1}};
  struct Case {
    std::string what;
    std::vector<config::DnsServer> servers;
    std::optional<RemotePlan> plan;
  };
  // In the first case "a" has no detour and is passed over, so "r" decides and "s" is not
  // consulted. A bad or absent address still gives a plan, with the built-in resolver; an unknown
  // detour gives none.
  const Case cases[] = {
      {"first detour decides",
       {server("a", "udp", "10.0.0.1"), server("r", "udp", "[2001:db8::53]:5353", "node"),
        server("s", "udp", "10.0.0.2", "direct")},
       RemotePlan{1, sa("2001:db8::53", 5353)}},
      {"unknown first detour: none, the second is not tried",
       {server("r", "udp", "10.0.0.1", "missing"), server("s", "udp", "10.0.0.2", "node")},
       std::nullopt},
      {"no address: the built-in one",
       {server("r", "udp", std::nullopt, "node")},
       RemotePlan{1, sa(kuvo::settings::fallback_system_resolver)}},
      {"unparsable address: the built-in one",
       {server("r", "udp", "dns.example", "direct")},
       RemotePlan{0, sa(kuvo::settings::fallback_system_resolver)}},
      {"no detour anywhere", {server("a", "udp", "10.0.0.1")}, std::nullopt},
  };
  for (const auto& c : cases) {
    config::Dns dns;
    dns.servers = c.servers;
    EXPECT_EQ(plan_remote(dns, outbounds), c.plan) << c.what;
  }
}

TEST(DnsBuild, TargetsRulesFinalAndStrategy) {
  config::Dns dns;
  // These servers cover the mapping to kinds: fakeip gives Fake, a udp server with a detour gives
  // Remote, and servers without a detour give Local. The last "dup" is udp, so rules naming that
  // tag resolve to Local, not Fake.
  dns.servers = {server("fake", "fakeip"), server("remote", "udp", "10.0.0.1", "node"),
                 server("net", "local"), server("dup", "fakeip"),
                 server("dup", "udp")};  // the later equal tag wins
  // An empty port list leaves the match condition unset instead of setting it to an empty list.
  auto rule = [](std::optional<std::string> action, std::optional<std::string> server_tag,
                 std::vector<std::uint16_t> ports = {}) {
    config::DnsRule r;
    r.action = std::move(action);
    r.server = std::move(server_tag);
    if (!ports.empty()) r.match.port = config::Listable<std::uint16_t>::list(ports);
    return r;
  };
  // Seven rules give five targets: the one naming an unknown server and the one with neither
  // action nor server are dropped. "Reject" with a capital is not taken as a rejection, so that
  // rule goes to its server "net".
  dns.rules = {rule(std::nullopt, "fake", {53}),
               rule("reject", std::nullopt),
               rule(std::nullopt, "unknown"),
               rule(std::nullopt, std::nullopt),
               rule("route", "remote"),
               rule(std::nullopt, "dup"),
               rule("Reject", "net")};
  dns.final = "remote";
  dns.strategy = "prefer_ipv4";
  const auto targets = compile_dns_targets(dns, {});
  ASSERT_TRUE(targets) << kuvo_common::fmt_engine_error(targets.error());
  std::vector<kuvo_net::dns::DnsAction> actions;
  for (const auto& entry : targets->rules) actions.push_back(entry.action);
  const std::vector<kuvo_net::dns::DnsAction> expected{
      DnsServerKind::Fake, DnsReject{}, DnsServerKind::Remote, DnsServerKind::Local, DnsServerKind::Local};
  EXPECT_EQ(actions, expected);
  EXPECT_EQ(targets->rules[0].rule.ports, std::vector<std::uint16_t>{53})
      << "the rule's conditions are compiled";
  EXPECT_EQ(targets->final_kind, DnsServerKind::Remote);
  // prefer_ipv4 is only a preference and leaves IPv6 on; ipv4_only below turns it off.
  EXPECT_TRUE(targets->ipv6);

  // An unknown final tag does not fail the build, it falls back to Local.
  dns.final = "nowhere";
  dns.strategy = "ipv4_only";
  const auto strict = compile_dns_targets(dns, {});
  EXPECT_EQ(strict->final_kind, DnsServerKind::Local);
  EXPECT_FALSE(strict->ipv6);

  // A rule that does not compile ends the build.
  config::Dns broken;
  // The server tag is valid here, so the missing rule set is the only reason to fail.
  broken.servers = {server("net", "local")};
  broken.rules = {rule(std::nullopt, "net")};
  broken.rules[0].match.rule_set = config::Listable<std::string>::one("missing");
  const auto failed = compile_dns_targets(broken, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "referenced rule set is missing: missing");
}

TEST(DnsBuild, InstanceCarriesTheAssembledResolver) {
  kuvo_test::TempDir dir{"kuvo-dns-build"};
  { std::ofstream(dir / "cache.fakeip") << "5 restored.example\n"; }
  config::Config cfg;
  config::Outbound direct;
  direct.type = "direct";
  direct.tag = "out";
  cfg.outbounds = {direct};
  // The detour "out" matches the direct outbound's tag, which makes "tunnel" the remote resolver.
  // The cache file settings stay untouched, so the store takes its path from the context.
  cfg.dns.servers = {server("net", "udp", "10.0.0.53"),
                     server("fake", "fakeip", std::nullopt, std::nullopt, "10.64.0.9/16"),
                     server("tunnel", "udp", "10.0.0.54:5353", "out")};
  config::DnsRule fake_rule;
  fake_rule.server = "fake";
  fake_rule.match.port = config::Listable<std::uint16_t>::list({53});
  config::DnsRule dropped;
  dropped.server = "nowhere";
  cfg.dns.rules = {fake_rule, dropped};
  cfg.dns.final = "tunnel";
  cfg.dns.strategy = "ipv4_only";
  auto context = std::make_shared<BuildContext>();
  context->network_resolvers = {sa("127.0.0.53"), sa("10.1.1.1")};
  context->default_fake_cache_path = dir / "cache.db";

  // The capture has to exist before build_instance, because the restored pairs are logged during
  // the build.
  kuvo_common::LogCapture log;
  const auto parts = build_instance(std::make_shared<const config::Config>(cfg), context);
  ASSERT_TRUE(parts) << kuvo_common::fmt_engine_error(parts.error());
  ASSERT_TRUE(parts->dns.resolver && parts->dns.fake_ips && parts->dns.blocked);
  const auto& dns = *parts->dns.resolver;
  EXPECT_EQ(dns.network->servers(), std::vector<SocketAddr>{sa("10.1.1.1")});
  EXPECT_EQ(dns.network->fallback(), builtin_fallbacks());
  ASSERT_TRUE(dns.remote);
  EXPECT_EQ(dns.remote->server(), sa("10.0.0.54", 5353));
  // The rule pointing to "nowhere" is gone, so one of the two remains.
  ASSERT_EQ(dns.rules.size(), 1u);
  EXPECT_EQ(dns.rules[0].action, kuvo_net::dns::DnsAction(DnsServerKind::Fake));
  EXPECT_EQ(dns.final_kind, DnsServerKind::Remote);
  EXPECT_FALSE(dns.ipv6);
  EXPECT_EQ(dns.cache->capacity(), 1024u);

  // The store is the one the flows get: restored from its file, the pool masked.
  EXPECT_EQ(parts->dns.fake_ips->pool(), (kuvo_net::FakePool{0x0A400000, 65536}));
  EXPECT_EQ(parts->dns.fake_ips->pair_count(), 1u);
  const auto lines = log.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const auto& l) {
                           return l.target == "kuvo_net::dns::fakeip" &&
                                  l.message == "подставные адреса: восстановлено пар 1";
                         }),
            lines.end());
  // The restored pair holds offset 5, so a new name gets offset 6, or 10.64.0.6. Looking it up
  // through the instance's store shows that the resolver writes to that same store.
  const auto fake = dns.fake_ips("new.example");
  ASSERT_TRUE(fake);
  EXPECT_EQ(parts->dns.fake_ips->lookup_fake_ip(*fake), "new.example");
  EXPECT_EQ(*fake, IpAddr::v4(10, 64, 0, 6)) << "the next offset follows the restored one";

  // The block list the flows fill is the one the resolver asks.
  EXPECT_FALSE(dns.blocked("ads.example"));
  parts->dns.blocked->remember_blocked_name("ads.example");
  EXPECT_TRUE(dns.blocked("ads.example"));

  // A DNS rule that does not compile fails the whole build.
  cfg.dns.rules[0].match.rule_set = config::Listable<std::string>::one("missing");
  // Each build gets its own copy of cfg, so the change above reaches only this second build.
  EXPECT_FALSE(build_instance(std::make_shared<const config::Config>(cfg), context));
}

}  // namespace
}  // namespace kuvo_core
