// The records of the root, log, DNS, inbound, experimental and outbound sections.
#include <gtest/gtest.h>

#include "kuvo-core/config/config.h"
#include "kuvo-core/config/tests/documents.h"

namespace kuvo_core::config {
namespace {

using testing::reading_error;
using testing::typed;

// One document that exercises every record, with every field given.
Config every_field() {
  // Both the object and the array document are compared with this one value, which ties the two
  // spellings to the same result. A field added to a record should be set here and in both
  // documents; in the array document it has to stand at the place of its table row.
  Config c;
  c.log = {.level = "debug", .output = "/tmp/engine.log"};
  // Built beforehand because "query_type" stands beside "server" in the JSON but lives one level
  // down, in `match`.
  DnsRule dns_rule{.server = "dns-fake"};
  // Made with list() because the documents write ["A"] in brackets; a bare "A" would be read
  // through Listable's one().
  dns_rule.match.query_type = Listable<QueryType>::list({QueryType{"A"}});
  // The two nullopt places are keys that the object document leaves out and the array document
  // writes as null, so that the address range keeps its fifth place.
  c.dns = {.servers = {{"dns-fake", "fakeip", std::nullopt, std::nullopt, "198.18.0.0/15"}},
           .rules = {dns_rule},
           .final = "dns-fake",
           .strategy = "ipv4_only"};
  // One inbound carries tunnel and listener settings together so that a single element covers them
  // all. The reading accepts the mix: it looks at the kind of each value, not at which fields make
  // sense with a given type.
  c.inbounds = {{.type = "tun",
                 .tag = "tun-in",
                 .address = {"172.25.213.1/30"},
                 .interface_name = "kuvotun",
                 .mtu = 9000,
                 .auto_route = true,
                 .exclude_package = {"a"},
                 .include_package = {"b"},
                 .listen = "127.0.0.1",
                 .listen_port = 1080,
                 .users = {{"u", "p"}},
                 .tls = InboundTls{true, "sni", "/c.pem", "/k.pem"}}};
  // Holds several protocols' settings at once for the same reason. The last member of CdnSettings
  // is optional: the object document omits it, but the array document must write null there,
  // because that record's array form takes exactly five elements.
  c.outbounds = {{.type = "naive",
                  .tag = "n",
                  .server = "203.0.113.7",
                  .server_port = 443,
                  .username = "u",
                  .password = "p",
                  .udp_over_tcp = UdpOverTcpFlag{true},
                  .insecure_concurrency = 8,
                  .cdn = CdnSettings{"h", "192.0.2.1", "/p", "k", std::nullopt},
                  .obfs = Obfs{"salamander", "pw"},
                  .up_mbps = 10,
                  .down_mbps = 20,
                  .tls = OutboundTls{true, "sni", true, OutboundReality{"key", "pin"}}}};
  // The rule gives only an outbound, so the comparison also checks that its conditions stay at
  // their defaults when no other key is present.
  c.route = {.rules = {RouteRule{.outbound = "n"}},
             .final = "n",
             .rule_set = {{"local", "geo", "binary", "/rs.srs"}},
             .auto_detect_interface = true,
             .default_domain_resolver = "dns-fake"};
  c.experimental = {.cache_file = {true, "/c.db", true}, .stats_api = {"127.0.0.1:9090", "s"}};
  return c;
}

// Keys are written in a readable order, with "log" ahead of "dns"; fields are matched by key, so
// the order in the text has no effect on the result.
TEST(Records, ObjectForm) {
  EXPECT_EQ(typed(R"({
    "log": {"level": "debug", "output": "/tmp/engine.log"},
    "dns": {"servers": [{"tag": "dns-fake", "type": "fakeip", "inet4_range": "198.18.0.0/15"}],
            "rules": [{"server": "dns-fake", "query_type": ["A"]}],
            "final": "dns-fake", "strategy": "ipv4_only"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.25.213.1/30"],
                  "interface_name": "kuvotun", "mtu": 9000, "auto_route": true,
                  "exclude_package": ["a"], "include_package": ["b"],
                  "listen": "127.0.0.1", "listen_port": 1080,
                  "users": [{"username": "u", "password": "p"}],
                  "tls": {"enabled": true, "server_name": "sni",
                          "certificate_path": "/c.pem", "key_path": "/k.pem"}}],
    "outbounds": [{"type": "naive", "tag": "n", "server": "203.0.113.7", "server_port": 443,
                   "username": "u", "password": "p", "udp_over_tcp": true,
                   "insecure_concurrency": 8,
                   "cdn": {"host": "h", "address": "192.0.2.1", "prefix": "/p", "key": "k"},
                   "obfs": {"type": "salamander", "password": "pw"},
                   "up_mbps": 10, "down_mbps": 20,
                   "tls": {"enabled": true, "server_name": "sni", "insecure": true,
                           "reality": {"key": "key", "pin": "pin"}}}],
    "route": {"rules": [{"outbound": "n"}], "final": "n",
              "rule_set": [{"type": "local", "tag": "geo", "format": "binary", "path": "/rs.srs"}],
              "auto_detect_interface": true, "default_domain_resolver": "dns-fake"},
    "experimental": {"cache_file": {"enabled": true, "path": "/c.db", "store_fakeip": true},
                     "stats_api": {"external_controller": "127.0.0.1:9090", "secret": "s"}}
  })"),
            every_field());
}

// Every record but the two rule kinds may be an array of its fields in table order.
TEST(Records, ArrayFormOfEveryRecord) {
  // Only position names a field here: 9000 is the mtu because it stands fifth in its inbound, and
  // the outer array runs log, dns, inbounds, outbounds, route, experimental. The DNS rule and the
  // route rule remain objects, since read_rule refuses an array.
  EXPECT_EQ(typed(R"([
    ["debug", "/tmp/engine.log"],
    [[["dns-fake", "fakeip", null, null, "198.18.0.0/15"]],
     [{"server": "dns-fake", "query_type": ["A"]}], "dns-fake", "ipv4_only"],
    [["tun", "tun-in", ["172.25.213.1/30"], "kuvotun", 9000, true, ["a"], ["b"],
      "127.0.0.1", 1080, [["u", "p"]], [true, "sni", "/c.pem", "/k.pem"]]],
    [["naive", "n", "203.0.113.7", 443, "u", "p", true, 8,
      ["h", "192.0.2.1", "/p", "k", null], ["salamander", "pw"], 10, 20,
      [true, "sni", true, ["key", "pin"]]]],
    [[{"outbound": "n"}], "n", [["local", "geo", "binary", "/rs.srs"]], true, "dns-fake"],
    [[true, "/c.db", true], ["127.0.0.1:9090", "s"]]
  ])"),
            every_field());
}

// Fields an array leaves off at the end take their defaults; one too many fails.
TEST(Records, ShortAndLongArrays) {
  // An empty array is enough for a record that has no required fields.
  EXPECT_EQ(typed(R"({"log": []})").log, Log{});
  EXPECT_EQ(typed(R"({"log": ["warn"]})").log, (Log{.level = "warn"}));
  // The single element lands in "type", the first row of the outbound table; the other twelve
  // fields keep their defaults.
  EXPECT_EQ(typed(R"({"outbounds": [["direct"]]})").outbounds, std::vector{Outbound{.type = "direct"}});
  EXPECT_EQ(typed(R"({"experimental": [[], []]})").experimental, Experimental{});

  struct Case {
    std::string_view doc;
    std::string_view error;
  };
  // The length is judged after the elements that have a field have been read. In ["info", null, 1]
  // the first two are read, the third has no field, and the count 3 exceeds 2. In [1, null, null]
  // the first element already fails, so the length is never looked at. The outbound row starts
  // with two empty strings because type and tag refuse null.
  const Case cases[] = {
      {R"({"log": ["info", null, 1]})", "invalid length 3, expected struct Log with at most 2 elements"},
      {R"([{}, {}, [], [], {}, {}, 1])", "invalid length 7, expected struct Config with at most 6 elements"},
      {R"({"outbounds": [["", "", null, null, null, null, null, null, null, null, null, null, null, null]]})",
       "invalid length 14, expected struct Outbound with at most 13 elements"},
      // An element's own fault comes before the length.
      {R"({"log": [1, null, null]})", "invalid type: integer, expected a string"},
  };
  // Expectations do not stop the loop, so every row is tried; the document is printed because all
  // rows fail at the same source line.
  for (const auto& c : cases) EXPECT_EQ(reading_error(c.doc), c.error) << c.doc;
}

// Null stands for a missing key where the table allows it.
TEST(Records, NullWhereAllowed) {
  // Each null here belongs to an optional member, whose reader resets it and reports success. The
  // second outbound puts its nulls one level deeper, inside a "tls" object that is itself present.
  const Config c = typed(R"({
    "log": {"output": null},
    "dns": {"final": null, "strategy": null,
            "servers": [{"server": null, "detour": null, "inet4_range": null}],
            "rules": [{"action": null, "rewrite_ttl": null, "server": null, "ip_version": null}]},
    "outbounds": [{"server": null, "server_port": null, "username": null, "password": null,
                   "udp_over_tcp": null, "insecure_concurrency": null, "cdn": null, "obfs": null,
                   "up_mbps": null, "down_mbps": null, "tls": null},
                  {"tls": {"server_name": null, "reality": null}}],
    "route": {"final": null, "default_domain_resolver": null, "rule_set": [{"path": null}]},
    "experimental": {"cache_file": {"path": null}}
  })");
  EXPECT_EQ(c.log, Log{});
  // A server or rule whose keys are all null still counts as one element of its list.
  EXPECT_EQ(c.dns, (Dns{.servers = {DnsServer{}}, .rules = {DnsRule{}}}));
  // Shows the two levels apart: "tls": null leaves the record missing, while a "tls" object
  // holding only nulls gives a present record with default members.
  EXPECT_EQ(c.outbounds, (std::vector{Outbound{}, Outbound{.tls = OutboundTls{}}}));
  EXPECT_EQ(c.route, (Route{.rule_set = {RuleSetSource{}}}));
  EXPECT_EQ(c.experimental, Experimental{});

  // A null mtu stays missing in the inbound itself. The default is applied by parse_config, and
  // only to its separate tun_mtu result.
  const Config in = typed(R"({"inbounds": [{"type": "tun", "address": ["10.0.0.1/30"],
    "interface_name": null, "mtu": null, "listen": null, "listen_port": null, "tls": null}]})");
  EXPECT_EQ(in.inbounds, std::vector{(Inbound{.type = "tun", .address = {"10.0.0.1/30"}})});
}

// Null is refused where the member is not optional: plain texts, switches, lists and sub-records
// held by value. "cache_file" therefore fails on null, while "tls" in the test above does not.
TEST(Records, NullWhereRefused) {
  struct Case {
    std::string_view doc;
    std::string_view error;
  };
  // The second half of a message tells which reader refused the value: a struct name for a record,
  // "a sequence" for a list, "a boolean" for a switch. The "cdn" array has the right length of
  // five and fails on its fourth element, a required text, so having enough elements does not
  // excuse a null.
  const Case cases[] = {
      {R"({"log": null})", "invalid type: null, expected struct Log"},
      {R"({"dns": null})", "invalid type: null, expected struct Dns"},
      {R"({"route": null})", "invalid type: null, expected struct Route"},
      {R"({"experimental": null})", "invalid type: null, expected struct Experimental"},
      {R"({"experimental": {"cache_file": null}})", "invalid type: null, expected struct CacheFile"},
      {R"({"experimental": {"stats_api": null}})", "invalid type: null, expected struct StatsApi"},
      {R"({"outbounds": null})", "invalid type: null, expected a sequence"},
      {R"({"outbounds": [null]})", "invalid type: null, expected struct Outbound"},
      {R"({"log": {"level": null}})", "invalid type: null, expected a string"},
      {R"({"dns": {"servers": [{"tag": null}]}})", "invalid type: null, expected a string"},
      {R"({"dns": {"rules": [null]}})", "invalid type: null, expected struct DnsRule"},
      {R"({"inbounds": [{"auto_route": null}]})", "invalid type: null, expected a boolean"},
      {R"({"inbounds": [{"address": null}]})", "invalid type: null, expected a sequence"},
      {R"({"inbounds": [{"users": [{"password": null}]}]})", "invalid type: null, expected a string"},
      {R"({"inbounds": [{"tls": {"server_name": null}}]})", "invalid type: null, expected a string"},
      {R"({"outbounds": [{"type": null}]})", "invalid type: null, expected a string"},
      {R"({"outbounds": [{"tls": {"enabled": null}}]})", "invalid type: null, expected a boolean"},
      {R"({"outbounds": [{"tls": {"insecure": null}}]})", "invalid type: null, expected a boolean"},
      {R"({"outbounds": [{"tls": {"reality": {"key": null}}}]})", "invalid type: null, expected a string"},
      {R"({"outbounds": [{"obfs": {"password": null}}]})", "invalid type: null, expected a string"},
      {R"({"outbounds": [{"cdn": ["h", "a", "p", null, null]}]})", "invalid type: null, expected a string"},
      {R"({"experimental": {"cache_file": {"enabled": null}}})", "invalid type: null, expected a boolean"},
      {R"({"experimental": {"stats_api": {"secret": null}}})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_error(c.doc), c.error) << c.doc;
}

// Messages give the kind of the value found and never its content, so a document's secrets cannot
// show up in them.
TEST(Records, ValuesOfTheWrongKind) {
  struct Case {
    std::string_view doc;
    std::string_view error;
  };
  // Some rows depend on which forms a type allows. "tls": [1] is accepted as the array form, so
  // the fault is found one level down, at a boolean. A DNS rule has no array form, so ["dns-fake"]
  // is refused as a sequence. "address" is a plain list, so one bare string does not do, unlike
  // the one-or-many conditions. Nothing is converted: neither 1 nor "true" passes for a boolean.
  const Case cases[] = {
      {R"("config")", "invalid type: string, expected struct Config"},
      {R"({"log": "info"})", "invalid type: string, expected struct Log"},
      {R"({"log": {"level": 1}})", "invalid type: integer, expected a string"},
      {R"({"log": {"output": false}})", "invalid type: boolean, expected a string"},
      {R"({"dns": {"servers": {}}})", "invalid type: map, expected a sequence"},
      {R"({"dns": {"servers": ["dns-fake"]}})", "invalid type: string, expected struct DnsServer"},
      {R"({"dns": {"rules": [["dns-fake"]]}})", "invalid type: sequence, expected struct DnsRule"},
      {R"({"inbounds": {}})", "invalid type: map, expected a sequence"},
      {R"({"inbounds": [{"address": "10.0.0.1/30"}]})", "invalid type: string, expected a sequence"},
      {R"({"inbounds": [{"users": [5]}]})", "invalid type: integer, expected struct User"},
      {R"({"inbounds": [{"tls": "on"}]})", "invalid type: string, expected struct InboundTls"},
      {R"({"inbounds": [{"tls": {"key_path": 1}}]})", "invalid type: integer, expected path string"},
      {R"({"inbounds": [{"auto_route": "true"}]})", "invalid type: string, expected a boolean"},
      {R"({"inbounds": [{"auto_route": 1}]})", "invalid type: integer, expected a boolean"},
      {R"({"experimental": {"cache_file": {"path": 5}}})", "invalid type: integer, expected path string"},
      {R"({"experimental": {"cache_file": "on"}})", "invalid type: string, expected struct CacheFile"},
      {R"({"experimental": {"stats_api": 1}})", "invalid type: integer, expected struct StatsApi"},
      {R"({"outbounds": [5]})", "invalid type: integer, expected struct Outbound"},
      {R"({"outbounds": [{"tls": [1]}]})", "invalid type: integer, expected a boolean"},
      {R"({"outbounds": [{"tls": "on"}]})", "invalid type: string, expected struct OutboundTls"},
      {R"({"outbounds": [{"tls": {"reality": 5}}]})",
       "invalid type: integer, expected struct OutboundReality"},
      {R"({"outbounds": [{"obfs": "salamander"}]})", "invalid type: string, expected struct Obfs"},
      {R"({"outbounds": [{"cdn": true}]})", "invalid type: boolean, expected struct CdnSettings"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_error(c.doc), c.error) << c.doc;
}

// Integers: JSON integers only, within the field's range; never a fraction, an
// exponent or a string, whatever their value.
TEST(Records, IntegerFields) {
  // Each width is tried on both sides of its upper limit, 65535 and 65536 for u16, and below zero.
  // An empty `error` marks a document that must be read.
  struct Case {
    std::string_view doc;
    std::string_view error;  // empty: read
  };
  // How a number is spelled decides its kind: 443.0 and 4.43e2 both equal 443 but parse as
  // floating point and are refused. A negative number has its own message, separate from one that
  // is too large.
  const Case cases[] = {
      {R"({"outbounds": [{"server_port": 0}]})", ""},
      {R"({"outbounds": [{"server_port": 65535}]})", ""},
      {R"({"outbounds": [{"server_port": 65536}]})", "invalid value: integer out of range, expected u16"},
      {R"({"outbounds": [{"server_port": -1}]})", "invalid value: negative integer, expected u16"},
      {R"({"outbounds": [{"server_port": "443"}]})", "invalid type: string, expected u16"},
      {R"({"outbounds": [{"server_port": 443.0}]})", "invalid type: floating point, expected u16"},
      {R"({"outbounds": [{"server_port": 4.43e2}]})", "invalid type: floating point, expected u16"},
      {R"({"outbounds": [{"server_port": true}]})", "invalid type: boolean, expected u16"},
      {R"({"inbounds": [{"listen_port": 65536}]})", "invalid value: integer out of range, expected u16"},
      {R"({"inbounds": [{"mtu": 4294967296}]})", "invalid value: integer out of range, expected u32"},
      {R"({"inbounds": [{"mtu": -1}]})", "invalid value: negative integer, expected u32"},
      {R"({"inbounds": [{"mtu": 1420.0}]})", "invalid type: floating point, expected u32"},
      {R"({"inbounds": [{"mtu": "1420"}]})", "invalid type: string, expected u32"},
      {R"({"dns": {"rules": [{"rewrite_ttl": 4294967295}]}})", ""},
      {R"({"dns": {"rules": [{"rewrite_ttl": 4294967296}]}})",
       "invalid value: integer out of range, expected u32"},
      {R"({"dns": {"rules": [{"rewrite_ttl": -5}]}})", "invalid value: negative integer, expected u32"},
      {R"({"outbounds": [{"up_mbps": 18446744073709551615}]})", ""},
      // Above the 64-bit range the JSON parser itself gives a floating-point number.
      {R"({"outbounds": [{"up_mbps": 18446744073709551616}]})", "invalid type: floating point, expected u64"},
      {R"({"outbounds": [{"down_mbps": -1}]})", "invalid value: negative integer, expected u64"},
      {R"({"outbounds": [{"down_mbps": "100"}]})", "invalid type: string, expected u64"},
      {R"({"outbounds": [{"insecure_concurrency": 18446744073709551615}]})", ""},
      {R"({"outbounds": [{"insecure_concurrency": -1}]})", "invalid value: negative integer, expected usize"},
      {R"({"outbounds": [{"insecure_concurrency": 1.5}]})", "invalid type: floating point, expected usize"},
  };
  for (const auto& c : cases) {
    // reading_error answers with this fixed text when nothing went wrong, so accepted rows need a
    // comparison of their own.
    if (c.error.empty()) {
      EXPECT_EQ(reading_error(c.doc), "(read without error)") << c.doc;
    } else {
      EXPECT_EQ(reading_error(c.doc), c.error) << c.doc;
    }
  }
  // Zero is held as a given value, not treated as missing.
  EXPECT_EQ(typed(R"({"outbounds": [{"up_mbps": 0}]})").outbounds[0].up_mbps,
            std::optional<std::uint64_t>(0));
  // The largest 64-bit value must come through exactly. A detour through a double would round it
  // up to 18446744073709551616, and a signed 64-bit integer cannot hold it.
  EXPECT_EQ(typed(R"({"outbounds": [{"up_mbps": 18446744073709551615}]})").outbounds[0].up_mbps,
            std::optional<std::uint64_t>(18446744073709551615u));
}

// Keys a record does not know are skipped with their values, whatever those are;
// keys are compared byte for byte.
TEST(Records, UnknownKeysAreSkipped) {
  // The unknown values are picked so that a loose match would show: "Log": null, "DNS": 5 and
  // "MTU": "big" would each fail if keys were compared without regard to case. Unknown keys are
  // also placed inside nested records and in the object form of "udp_over_tcp", which has a key
  // loop of its own.
  const Config c = typed(R"({
    "Log": null, "DNS": 5, "whatever": [{"deep": [1, 2]}],
    "dns": {"independent_cache": true, "Servers": "x"},
    "inbounds": [{"type": "tun", "address": ["10.0.0.1/30"], "strict_route": true, "stack": "system",
                  "MTU": "big"}],
    "outbounds": [{"type": "direct", "tls": {"fingerprint": {"enabled": true}, "alpn": ["h2"]},
                   "cdn": {"host": "h", "address": "a", "prefix": "p", "key": "k", "extra": null},
                   "udp_over_tcp": {"enabled": true, "other": [1]}}],
    "experimental": {"metrics": {}, "cache_file": {"store_extra": true}}
  })");
  // Starts from a default Config, so "dns" and "experimental" are expected to equal their
  // defaults: each was given, but with no key that changes anything.
  Config expected;
  expected.inbounds = {Inbound{.type = "tun", .address = {"10.0.0.1/30"}}};
  // "tls" held only unknown keys, yet the record counts as present, hence OutboundTls{} and not a
  // missing value.
  expected.outbounds = {Outbound{.type = "direct",
                                 .udp_over_tcp = UdpOverTcpObject{true, std::nullopt},
                                 .cdn = CdnSettings{"h", "a", "p", "k", std::nullopt},
                                 .tls = OutboundTls{}}};
  EXPECT_EQ(c, expected);
}

// Keys reach the readers in byte order of their texts, and an array form in field
// order; the first failure is the one reported.
TEST(Records, WhichOfTwoFaultsIsReported) {
  // Reading stops at the first failure, so the order of reading decides the message. These rows
  // pin that order down, since a change in it would alter what a user sees for the same document.
  struct Case {
    std::string_view doc;
    std::string_view error;
  };
  // Objects are walked in the tree's key order: for the last row "outbounds" comes before "route",
  // so the bad port is reported and the bad "final" is never reached. Within "outbounds" the empty
  // first element reads without fault, and the second one fails.
  const Case cases[] = {
      // "dns" sorts before "log" and "route", whatever the file's order.
      {R"({"route": {"rules": {}}, "log": null, "dns": null})", "invalid type: null, expected struct Dns"},
      {R"({"route": {"rules": {}}, "log": null})", "invalid type: null, expected struct Log"},
      // The array form goes by field order: log before dns.
      {R"([null, null])", "invalid type: null, expected struct Log"},
      // Within a record too: "cdn" before "tls", "mtu" before "users".
      {R"({"outbounds": [{"tls": 5, "cdn": 5}]})", "invalid type: integer, expected struct CdnSettings"},
      {R"({"inbounds": [{"users": 1, "mtu": "x"}]})", "invalid type: string, expected u32"},
      // Earlier list elements first.
      {R"({"outbounds": [{"tag": 1}, {"type": 1}]})", "invalid type: integer, expected a string"},
      {R"({"outbounds": [{}, {"server_port": -1}], "route": {"final": 1}})",
       "invalid value: negative integer, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_error(c.doc), c.error) << c.doc;
}

// host, address, prefix and key are required; the array form must give all five.
TEST(Records, CdnSettingsFields) {
  // The fifth element may be null but has to be there; the four before it are required texts.
  EXPECT_EQ(typed(R"({"outbounds": [{"cdn": ["h", "a", "p", "k", null]}]})").outbounds[0].cdn,
            (CdnSettings{"h", "a", "p", "k", std::nullopt}));
  // The fifth place takes a text as well, and it is kept apart from the equal text in the first.
  EXPECT_EQ(typed(R"({"outbounds": [{"cdn": ["h", "a", "p", "k", "h"]}]})").outbounds[0].cdn,
            (CdnSettings{"h", "a", "p", "k", "h"}));
  // Keys are given in reverse to show that they are matched by name. The optional fifth field is
  // simply left out, which the array form does not allow.
  EXPECT_EQ(typed(R"({"outbounds": [{"cdn": {"key": "k", "prefix": "p", "address": "a", "host": "h"}}]})")
                .outbounds[0]
                .cdn,
            (CdnSettings{"h", "a", "p", "k", std::nullopt}));

  struct Case {
    std::string_view cdn;
    std::string_view error;
  };
  // The length message says "with 5 elements", without "at most", because the least and the
  // greatest count are the same here. Missing fields are searched in table order: {"address",
  // "prefix"} lacks both host and key, and host is the one named. The missing ones are looked for
  // only after all given keys have been read, so {"prefix": 1} reports the wrong kind first.
  const Case cases[] = {
      {R"(["h", "a", "p", "k"])", "invalid length 4, expected struct CdnSettings with 5 elements"},
      {R"([])", "invalid length 0, expected struct CdnSettings with 5 elements"},
      {R"(["h", "a", "p", "k", null, null])",
       "invalid length 6, expected struct CdnSettings with 5 elements"},
      {R"({"host": "h", "address": "a", "prefix": "p"})", "missing field `key`"},
      {R"({"address": "a", "prefix": "p"})", "missing field `host`"},
      {R"({})", "missing field `host`"},
      {R"({"host": "h", "address": "a", "prefix": "p", "key": "k", "up": 1})",
       "invalid type: integer, expected a string"},
      // A wrong value is met while reading, before the missing ones are counted.
      {R"({"prefix": 1})", "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    // Every row is set into the same one-outbound document, so the table shows only the part that
    // varies. The view is copied into a std::string so that the pieces can be joined with +.
    const std::string doc = std::string(R"({"outbounds": [{"cdn": )") + std::string(c.cdn) + "}]}";
    EXPECT_EQ(reading_error(doc), c.error) << c.cdn;
  }
}

// Three outcomes have to stay distinct: nothing given, a bare switch, and an object with an
// optional version. A bare false is held as a flag and is not the same as null.
TEST(Records, UdpOverTcpForms) {
  struct Case {
    std::string_view value;
    std::optional<UdpOverTcp> held;
  };
  // 255 is the largest version that fits its eight bits. A null version equals an absent one, and
  // the unknown key "other" is passed over.
  const Case read[] = {
      {"null", std::nullopt},
      {"true", UdpOverTcpFlag{true}},
      {"false", UdpOverTcpFlag{false}},
      {R"({"enabled": true})", UdpOverTcpObject{true, std::nullopt}},
      {R"({"enabled": false, "version": 2})", UdpOverTcpObject{false, 2}},
      {R"({"enabled": true, "version": null})", UdpOverTcpObject{true, std::nullopt}},
      {R"({"enabled": true, "version": 255, "other": "x"})", UdpOverTcpObject{true, 255}},
  };
  for (const auto& c : read) {
    const std::string doc = std::string(R"({"outbounds": [{"udp_over_tcp": )") + std::string(c.value) + "}]}";
    // at() throws if no outbound was read, which fails the test cleanly, where [] would access an
    // element that does not exist.
    EXPECT_EQ(typed(doc).outbounds.at(0).udp_over_tcp, c.held) << c.value;
  }
  // Leaving the key out gives the same result as writing null, the first row above.
  EXPECT_EQ(typed(R"({"outbounds": [{}]})").outbounds[0].udp_over_tcp, std::nullopt);

  // These faults differ, from a missing "enabled" to a version of 256 or 2.0, but the object
  // reader only answers false, so all of them end in one message naming the union. [true] is here
  // because this object, unlike the records, has no array form.
  const std::string_view refused[] = {
      R"({"version": 2})",
      "1",
      R"("true")",
      R"([true])",
      R"({"enabled": "yes"})",
      R"({"enabled": null})",
      R"({"enabled": true, "version": 256})",
      R"({"enabled": true, "version": -1})",
      R"({"enabled": true, "version": 2.0})",
      R"({"enabled": true, "version": "2"})",
  };
  for (const auto value : refused) {
    const std::string doc = std::string(R"({"outbounds": [{"udp_over_tcp": )") + std::string(value) + "}]}";
    EXPECT_EQ(reading_error(doc), "data did not match any variant of untagged enum UdpOverTcp") << value;
  }
}

// An empty object and a missing key differ for optional sub-records: {} makes the record present
// with default members. The comparison would fail if "tls", its nested "reality" or "obfs" were
// left unset.
TEST(Records, EmptySubRecordsTakeTheirDefaults) {
  const Outbound o = typed(R"({"outbounds": [{"type": "hysteria2", "tag": "h",
      "tls": {"reality": {}}, "obfs": {}}]})")
                         .outbounds.at(0);
  EXPECT_EQ(o, (Outbound{.type = "hysteria2",
                         .tag = "h",
                         .obfs = Obfs{},
                         .tls = OutboundTls{.reality = OutboundReality{}}}));
  // No outbound field is required, so {} still adds one element, made up entirely of defaults.
  EXPECT_EQ(typed(R"({"outbounds": [{}]})").outbounds, std::vector{Outbound{}});
  // Spells out the default level. The comparisons with Log{} elsewhere would go on passing if that
  // default changed, so this line is what holds it to "info".
  EXPECT_EQ(typed(R"({"log": {}})").log.level, "info");
}

}  // namespace
}  // namespace kuvo_core::config
