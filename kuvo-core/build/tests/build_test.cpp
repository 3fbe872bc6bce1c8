/*
 * Tests the instance build on small config documents, and separately the decoding of node
 * settings, of reality base64 and of the padding seed. The helpers make minimal outbounds that
 * should pass; a test alters one detail and checks the parts or the error that come back. Error
 * texts are compared in full, so a reworded message has to be changed here as well.
 */
#include "kuvo-core/build/build.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-transport/naive/naive_client.h"

namespace kuvo_core {
namespace {

using kuvo_common::fmt_engine_error;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_transport::OutboundKind;

// A 32-byte key whose base64 needs both characters that differ between the alphabets.
constexpr std::string_view kKeyStd = "++8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0";
// The same key in the URL-safe alphabet: the leading "++" becomes "--" and the rest is identical.
constexpr std::string_view kKeyUrl = "--8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0";
// The bytes that the tests expect from both texts above: 0xfb, 0xef, then 0 to 29, which makes 2 +
// 30 = 32. A change to one of the three constants needs the same change in the others.
const std::array<std::uint8_t, 32> kKeyBytes = [] {
  std::array<std::uint8_t, 32> k{0xfb, 0xef};
  for (int i = 0; i < 30; ++i) k[2 + i] = static_cast<std::uint8_t>(i);
  return k;
}();
// Readable base64 of the wrong length, so a reality check gets past the decoding and fails on the
// size.
constexpr std::string_view k31Bytes = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

config::Outbound outbound(std::string type, std::string tag) {
  config::Outbound o;
  o.type = std::move(type);
  o.tag = std::move(tag);
  return o;
}

// The tag is fixed, so a test that puts two of these in one document has to retag one: of two
// equal tags the later wins.
config::Outbound naive(std::string server = "203.0.113.7") {
  auto o = outbound("naive", "proxy");
  o.server = std::move(server);
  return o;
}

config::Outbound hysteria2(std::string server = "203.0.113.8") {
  auto o = outbound("hysteria2", "h2");
  o.server = std::move(server);
  return o;
}

// The default address is a literal one because the build refuses a name for the edge.
config::CdnSettings cdn(std::string key = std::string(kKeyStd), std::string address = "192.0.2.10") {
  return config::CdnSettings{"edge.example", std::move(address), "/p", std::move(key), std::nullopt};
}

config::OutboundTls reality_tls(std::string key, std::string pin) {
  config::OutboundTls tls;
  tls.reality = config::OutboundReality{std::move(key), std::move(pin)};
  return tls;
}

// Keeps the order of the handlers, so comparing with an expected list checks their positions too.
std::vector<OutboundKind> kinds(const std::vector<kuvo_transport::OutboundHandler>& handlers) {
  std::vector<OutboundKind> out;
  for (const auto& h : handlers) out.push_back(kuvo_transport::outbound_kind(h));
  return out;
}

// Node clients need somewhere to run; the build itself connects nowhere.
std::shared_ptr<const BuildContext> runnable_context() {
  // Static because the executor refers to the io_context, and the clients that hold it outlive
  // this call. Nothing here runs it, so work posted to it stays pending.
  static asio::io_context io;
  auto context = std::make_shared<BuildContext>();
  context->executor = io.get_executor();
  return context;
}

// Takes the document by value, so a test can go on changing its own copy between builds.
kuvo_common::EngineResult<InstanceParts> build(config::Config c) {
  return build_instance(std::make_shared<const config::Config>(std::move(c)), runnable_context());
}

// An implicit direct outbound is appended last unless some outbound already carries the tag
// "direct", whatever its kind. With two outbounds tagged "a" at positions 0 and 1, the final tag
// "a" resolves to 1 and the implicit direct stands at 2.
TEST(BuildInstance, OutboundListTagsAndFinal) {
  using K = OutboundKind;
  struct Case {
    const char* name;
    std::vector<config::Outbound> outbounds;
    std::optional<std::string> final;
    std::vector<K> kinds;
    std::size_t final_position;
  };
  const Case cases[] = {
      {"no outbounds: only the implicit direct", {}, std::nullopt, {K::Direct}, 0},
      {"a reject tagged direct takes the place of the implicit one",
       {outbound("reject", "direct")},
       std::nullopt,
       {K::Reject},
       0},
      {"the later of two equal tags wins",
       {outbound("direct", "a"), outbound("block", "a")},
       "a",
       {K::Direct, K::Reject, K::Direct},
       1},
      {"unknown kinds become reject",
       {outbound("socks", "s"), outbound("", "e")},
       "s",
       {K::Reject, K::Reject, K::Direct},
       0},
  };
  for (const auto& c : cases) {
    config::Config doc;
    doc.outbounds = c.outbounds;
    doc.route.final = c.final;
    const auto parts = build(doc);
    ASSERT_TRUE(parts.has_value()) << c.name << ": " << fmt_engine_error(parts.error());
    EXPECT_EQ(kinds(parts->outbounds), c.kinds) << c.name;
    EXPECT_EQ(parts->router->final_action,
              (kuvo_net::RouteAction{kuvo_net::RouteAction::Route, c.final_position}))
        << c.name;
    EXPECT_TRUE(parts->router->entries.empty());
  }
}

// An unsupported kind does not fail the build; it leaves one warning, in document order, that
// names the type and not the tag. The exact count also shows that the implicit direct outbound
// causes no warning.
TEST(BuildInstance, UnknownKindWarnsWithItsName) {
  kuvo_common::LogCapture log;
  config::Config doc;
  doc.outbounds = {outbound("socks", "s"), outbound("", "e")};
  ASSERT_TRUE(build(doc).has_value());
  // The DNS steps log their resolvers at info level; only the warnings count here.
  auto lines = log.lines();
  std::erase_if(lines, [](const auto& line) { return line.level != kuvo_common::LogLevel::Warn; });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kuvo_common::LogLevel::Warn);
  EXPECT_EQ(lines[0].target, "kuvo_core::build");
  EXPECT_EQ(lines[0].message, "аутбаунд «socks» не поддерживается, отмечен как отказ");
  EXPECT_EQ(lines[1].message, "аутбаунд «» не поддерживается, отмечен как отказ");
}

// Each case puts one faulty outbound behind a good direct one and expects the build to fail with
// exactly the given text.
TEST(BuildInstance, SettingsErrors) {
  struct Case {
    const char* name;
    config::Outbound outbound;
    std::string text;
  };
  std::vector<Case> cases;
  {
    auto o = naive();
    o.server.reset();
    cases.push_back({"naive without server", o, "конфиг: у naive нет адреса ноды"});
  }
  cases.push_back({"naive server is a name", naive("node.example"),
                   "конфиг: адрес ноды «node.example» — имя; его должен разрешить клиент до подъёма"});
  cases.push_back({"bracketed IPv6 is a name", naive("[2001:db8::1]"),
                   "конфиг: адрес ноды «[2001:db8::1]» — имя; его должен разрешить клиент до подъёма"});
  {
    auto o = naive("node.example");
    o.cdn = cdn(std::string(kKeyStd), "edge.example");
    cases.push_back({"cdn edge is a name", o, "конфиг: cdn: адрес CDN должен быть уже разрешён"});
  }
  // The cdn key is read more strictly than the reality key: a trailing "=" or a mix of both
  // alphabets makes it unreadable, though decode_reality_base64 accepts both.
  for (const std::string& key : {std::string(kKeyStd) + "=", std::string("++8AAQIDBAUGBwgJ+-_/")}) {
    auto o = naive();
    o.cdn = cdn(key);
    cases.push_back({"cdn key unreadable", o, "конфиг: cdn: ключ ноды не разбирается"});
  }
  {
    auto o = naive();
    // Written without "=" padding, since a padded cdn key would already fail as unreadable and
    // never reach the length check.
    o.cdn = cdn("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");  // 31 bytes
    cases.push_back({"cdn key of 31 bytes", o, "конфиг: cdn: в ключе ноды должно быть 32 байта"});
  }
  {
    auto o = naive();
    // The first two cases pair a bad key with a good pin and the last two the reverse, so each
    // error has one possible cause.
    o.tls = reality_tls("AAAA*", std::string(kKeyStd));
    cases.push_back({"reality key unreadable", o, "конфиг: reality: ключ не разбирается как base64"});
    o.tls = reality_tls(std::string(k31Bytes), std::string(kKeyStd));
    cases.push_back({"reality key of 31 bytes", o, "конфиг: reality: ключ должен быть 32 байт"});
    o.tls = reality_tls(std::string(kKeyStd), "pin pin");
    cases.push_back({"reality pin unreadable", o, "конфиг: reality: отпечаток не разбирается"});
    o.tls = reality_tls(std::string(kKeyStd), std::string(k31Bytes));
    cases.push_back({"reality pin of 31 bytes", o, "конфиг: reality: отпечаток должен быть 32 байт"});
  }
  {
    // The order of the checks: the address comes before the keys.
    auto o = naive("node.example");
    o.tls = reality_tls("*", "*");
    cases.push_back({"name before reality", o,
                     "конфиг: адрес ноды «node.example» — имя; его должен разрешить клиент до подъёма"});
  }
  {
    auto o = hysteria2();
    o.server.reset();
    cases.push_back({"hysteria2 without server", o, "конфиг: у hysteria2 нет адреса ноды"});
  }
  cases.push_back({"hysteria2 server is a name", hysteria2("h.example"),
                   "конфиг: адрес ноды «h.example» — имя; его должен разрешить клиент до подъёма"});
  {
    auto o = hysteria2();
    o.obfs = config::Obfs{"Salamander", ""};
    cases.push_back({"empty Salamander password", o, "конфиг: hysteria2: пустой пароль обфускации"});
  }
  for (const auto& c : cases) {
    config::Config doc;
    doc.outbounds = {outbound("direct", "direct"), c.outbound};
    const auto parts = build(doc);
    ASSERT_FALSE(parts.has_value()) << c.name;
    EXPECT_EQ(fmt_engine_error(parts.error()), c.text) << c.name;
  }
}

TEST(BuildInstance, Hysteria2OutboundGetsItsClient) {
  config::Config doc;
  auto bad = hysteria2();
  bad.obfs = config::Obfs{"salamander", ""};
  // The naive node in front is valid, so the error has to come from the second outbound: one bad
  // node fails the whole build.
  doc.outbounds = {naive(), bad};
  EXPECT_EQ(fmt_engine_error(build(doc).error()), "конфиг: hysteria2: пустой пароль обфускации");

  // Both nodes are valid now, which leaves the unknown final tag as the only cause of failure.
  doc.outbounds = {naive(), hysteria2()};
  doc.route.final = "nowhere";
  EXPECT_EQ(fmt_engine_error(build(doc).error()), "конфиг: итоговый аутбаунд «nowhere» не найден");

  // The document is reused, so the bad tag has to go before the next build; without a final tag
  // the implicit direct outbound is used.
  doc.route.final.reset();
  const auto parts = build(doc);
  ASSERT_TRUE(parts.has_value()) << fmt_engine_error(parts.error());
  ASSERT_EQ(kinds(parts->outbounds),
            (std::vector{OutboundKind::Naive, OutboundKind::Hysteria2, OutboundKind::Direct}));
  EXPECT_TRUE(std::get<kuvo_transport::Hysteria2Outbound>(parts->outbounds[1]).client);

  // The client needs somewhere to run its connections.
  doc.outbounds = {hysteria2()};
  // A default BuildContext has no executor. The error lacks the "конфиг: " prefix of the settings
  // errors, because the document itself is fine.
  const auto no_runtime =
      build_instance(std::make_shared<const config::Config>(doc), std::make_shared<const BuildContext>());
  ASSERT_FALSE(no_runtime.has_value());
  EXPECT_EQ(fmt_engine_error(no_runtime.error()), "hysteria2: нет среды выполнения для QUIC");
}

TEST(BuildInstance, NaiveOutboundGetsItsClient) {
  auto clock = std::make_shared<kuvo_common::runtime::ManualClock>();
  // runnable_context returns a pointer to const, so the test copies the context to be able to set
  // its clock.
  auto context = std::make_shared<BuildContext>(*runnable_context());
  context->clock = clock;
  config::Config doc;
  auto proxy = naive();
  proxy.server_port = 8443;
  proxy.tls = reality_tls(std::string(kKeyStd), std::string(kKeyUrl));
  proxy.tls->server_name = "node.example";
  doc.outbounds = {proxy, naive("203.0.113.9")};
  // Both outbounds come from the helper with the tag "proxy". Without a new tag here the second
  // would win the name, and the remote resolver's detour would lead to it instead of the first.
  doc.outbounds[1].tag = "second";
  doc.outbounds[1].cdn = cdn();
  // The remote resolver goes through the first naive outbound.
  config::DnsServer remote;
  remote.tag = "remote";
  remote.type = "udp";
  remote.server = "10.0.0.53";
  remote.detour = "proxy";
  doc.dns.servers = {remote};

  const auto parts = build_instance(std::make_shared<const config::Config>(doc), context);
  ASSERT_TRUE(parts.has_value()) << fmt_engine_error(parts.error());
  ASSERT_EQ(kinds(parts->outbounds),
            (std::vector{OutboundKind::Naive, OutboundKind::Naive, OutboundKind::Direct}));
  // Bound by reference on purpose: a copy of the shared pointer would raise the use counts checked
  // below.
  const auto& first = std::get<kuvo_transport::NaiveOutbound>(parts->outbounds[0]).client;
  const auto& second = std::get<kuvo_transport::NaiveOutbound>(parts->outbounds[1]).client;
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second) << "one client per outbound";
  EXPECT_EQ(first->node(), (SocketAddr{IpAddr::v4(203, 0, 113, 7), 8443}));
  EXPECT_EQ(first->server_name(), "node.example");
  // Compares addresses, which shows that the client runs on the context's own clock and not on
  // another instance.
  EXPECT_EQ(&first->clock(), clock.get());
  EXPECT_FALSE(first->cdn_open()) << "no cdn settings, no channel";
  EXPECT_TRUE(second->cdn_open()) << "cdn settings: the channel through the edge";
  // The remote resolver copied the handler after its client was made: it shares it.
  ASSERT_TRUE(parts->dns.resolver && parts->dns.resolver->remote);
  // One reference is held by the handler in the outbound list and one by the handler copy in the
  // resolver's detour. No server names the second outbound as its detour, so its client has a
  // single owner.
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(second.use_count(), 1);

  // A client needs somewhere to run its connections.
  EXPECT_EQ(fmt_engine_error(build_instance(std::make_shared<const config::Config>(doc),
                                            std::make_shared<const BuildContext>())
                                 .error()),
            "naive: нет среды выполнения");
}

TEST(NaiveSettings, DecodedValues) {
  auto o = naive("node.example");
  o.server_port = 8443;
  o.username = "user";
  o.password = "pa:ss";
  o.cdn = cdn(std::string(kKeyUrl));  // the second, URL-safe attempt
  o.cdn->up = "h";
  // Padding and a trailing line break are accepted in a reality key, while the cdn key refuses the
  // padding.
  o.tls = reality_tls("++8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0=\r\n", std::string(kKeyUrl));
  o.tls->insecure = true;
  const auto s = naive_settings(o);
  ASSERT_TRUE(s.has_value()) << fmt_engine_error(s.error());
  EXPECT_EQ(s->node, (SocketAddr{IpAddr::v4(127, 0, 0, 1), 8443}));
  EXPECT_EQ(s->server_name, "node.example");
  // Basic authorization joins user and password with a colon before encoding, so the colon inside
  // the password needs no special treatment.
  EXPECT_EQ(s->authorization, "Basic dXNlcjpwYTpzcw==");
  EXPECT_TRUE(s->insecure);
  ASSERT_TRUE(s->cdn.has_value());
  EXPECT_EQ(s->cdn->edge, (SocketAddr{IpAddr::v4(192, 0, 2, 10), 443}));
  EXPECT_EQ(s->cdn->node_key, kKeyBytes);
  EXPECT_TRUE(s->cdn->header_mode);
  // The insecure switch of the node's TLS does not carry over to the connection to the cdn edge.
  EXPECT_FALSE(s->cdn->insecure);
  EXPECT_EQ(s->cdn->shaping, kuvo_transport::ShapingSettings{});
  ASSERT_TRUE(s->reality.has_value());
  EXPECT_EQ(s->reality->key, kKeyBytes);
  EXPECT_EQ(s->reality->pin, kKeyBytes);
  EXPECT_EQ(s->random_seed & 1, 1u);

  // An address server with the default port; the TLS name when given; empty credentials.
  o = naive("2001:db8::1");
  o.tls = config::OutboundTls{};
  o.tls->server_name = "pinned.example";
  // Blanks and line breaks around a cdn key are ignored.
  o.cdn = cdn("  " + std::string(kKeyStd) + "\n");
  // The value is compared with regard to case: "h" turned header mode on above, "H" leaves it off.
  o.cdn->up = "H";
  const auto plain = naive_settings(o);
  ASSERT_TRUE(plain.has_value()) << fmt_engine_error(plain.error());
  EXPECT_EQ(plain->node, (SocketAddr{*IpAddr::parse("2001:db8::1"), 443}));
  EXPECT_EQ(plain->server_name, "pinned.example");
  // Missing credentials still produce a header, made from the lone colon between two empty
  // strings.
  EXPECT_EQ(plain->authorization, "Basic Og==");
  EXPECT_FALSE(plain->cdn->header_mode);
  EXPECT_FALSE(plain->reality.has_value());
}

// The option may be absent, a plain flag or an object. A missing version means 2, a version of 0
// becomes 1, and other numbers pass through unchecked, as 7 does.
TEST(NaiveSettings, UdpOverTcp) {
  using config::UdpOverTcpFlag;
  using config::UdpOverTcpObject;
  struct Case {
    std::optional<config::UdpOverTcp> value;
    bool enabled;
    std::uint8_t version;
  };
  const Case cases[] = {
      {std::nullopt, false, 2},
      {UdpOverTcpFlag{false}, false, 2},
      {UdpOverTcpFlag{true}, true, 2},
      {UdpOverTcpObject{false, std::nullopt}, false, 2},
      {UdpOverTcpObject{true, std::nullopt}, true, 2},
      {UdpOverTcpObject{true, 0}, true, 1},
      {UdpOverTcpObject{true, 1}, true, 1},
      {UdpOverTcpObject{true, 7}, true, 7},
  };
  for (const auto& c : cases) {
    auto o = naive();
    o.udp_over_tcp = c.value;
    const auto s = naive_settings(o);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->uot.enabled, c.enabled);
    // The version has no meaning while the option is off, so it is compared only for enabled
    // cases.
    if (c.enabled) {
      EXPECT_EQ(s->uot.version, c.version);
    }
  }
}

TEST(Hysteria2Settings, DecodedValues) {
  auto o = hysteria2();
  o.password = "secret";
  o.up_mbps = 100;
  o.down_mbps = 0;
  o.obfs = config::Obfs{"SALAMANDER", "mask"};
  const auto s = hysteria2_settings(o);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->node, (SocketAddr{IpAddr::v4(203, 0, 113, 8), 443}));
  // Without a TLS name the server address itself is used.
  EXPECT_EQ(s->server_name, "203.0.113.8");
  EXPECT_EQ(s->password, "secret");
  EXPECT_EQ(s->obfs_password, "mask");
  // Megabits per second become bytes per second: 100 * 1,000,000 / 8 = 12,500,000. A rate of 0
  // stays 0, and a missing one gives 0 as well.
  EXPECT_EQ(s->upload_rate, 12500000u);
  EXPECT_EQ(s->download_rate, 0u);

  // Another obfuscation word: none, even with an empty password.
  o.obfs = config::Obfs{"plain", ""};
  o.up_mbps.reset();
  const auto other = hysteria2_settings(o);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->obfs_password, std::nullopt);
  EXPECT_EQ(other->upload_rate, 0u);
}

// The five forms are the standard alphabet, the URL-safe one, added padding, a line break in the
// middle and a mix of both alphabets; all have to give the same 32 bytes.
TEST(DecodeRealityBase64, LenientForms) {
  const std::vector<std::uint8_t> key(kKeyBytes.begin(), kKeyBytes.end());
  const std::string forms[] = {std::string(kKeyStd), std::string(kKeyUrl), std::string(kKeyStd) + "=",
                               "++8AAQIDBAUGBwgJCgsMDQ4P\r\nEBESExQVFhcYGRobHB0",
                               "+-8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0"};
  for (const auto& text : forms) {
    EXPECT_EQ(decode_reality_base64(text), key) << text;
  }
  EXPECT_EQ(decode_reality_base64("QUJD"), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
  // Five characters carry 30 bits, of which 24 fill three bytes; the other 6 do not make a byte.
  EXPECT_EQ(decode_reality_base64("QUJDR"),
            (std::vector<std::uint8_t>{'A', 'B', 'C'}));  // leftover bits dropped
  // Among blanks only line breaks are skipped: a space or a tab inside the text makes it
  // unreadable.
  EXPECT_EQ(decode_reality_base64("QU JD"), std::nullopt);
  EXPECT_EQ(decode_reality_base64("QU\tJD"), std::nullopt);
}

// The seed is the time since the epoch in nanoseconds with the lowest bit set: 1000 becomes 1001,
// and 1001 stays. A time before the epoch gives a fixed value, which is odd too. The test compiles
// only where system_clock counts in nanoseconds, since a coarser clock does not take them without
// a cast.
TEST(PaddingSeed, OddAndFixedBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(padding_seed(system_clock::time_point(std::chrono::nanoseconds(1000))), 1001u);
  EXPECT_EQ(padding_seed(system_clock::time_point(std::chrono::nanoseconds(1001))), 1001u);
  EXPECT_EQ(padding_seed(system_clock::time_point(std::chrono::nanoseconds(-5))), 0x9E3779B97F4A7C15u);
}

}  // namespace
}  // namespace kuvo_core
