// The counters endpoint's request reading and response bytes.
#include "kuvo-engine/stats/stats_request.h"

#include <gtest/gtest.h>

namespace kuvoengine::stats {
namespace {

// Flattens the variant into one string so the table can compare outcomes and ping targets
// together. Targets follow in order after a space each; a ping without targets is just "ping".
std::string kind(const StatsRequest& r) {
  if (std::holds_alternative<Unauthorized>(r)) return "401";
  if (std::holds_alternative<BadRequest>(r)) return "400";
  if (std::holds_alternative<NotFound>(r)) return "404";
  if (std::holds_alternative<WantConnections>(r)) return "connections";
  std::string out = "ping";
  for (const auto& t : std::get<WantPing>(r).targets) out += " " + t;
  return out;
}

// The secret is checked before anything else in the head: with "s3" set, an empty request line
// gives 401, not 400, and an unknown path gives 401, not 404. Without a secret, a wrong
// authorization header changes nothing.
TEST(ParseStatsRequest, BearerPathAndQuery) {
  struct Case {
    const char* name;
    std::string head;
    std::string secret;
    std::string expected;
  };
  const Case cases[] = {
      {"no secret, no header", "GET /connections HTTP/1.1\r\n\r\n", "", "connections"},
      {"no secret ignores a wrong header", "GET /connections HTTP/1.1\r\nAuthorization: x\r\n\r\n", "",
       "connections"},
      {"any method", "POST /connections?x=1 HTTP/1.1\r\n\r\n", "", "connections"},
      {"path is case-sensitive", "GET /Connections HTTP/1.1\r\n\r\n", "", "404"},
      {"one word", "GET\r\n\r\n", "", "400"},
      {"unicode blank splits words", "GET\u00a0/connections\r\n\r\n", "", "connections"},
      {"bearer with mixed-case name and spaces", "GET /ping HTTP/1.1\r\naUtHoRiZaTiOn:   Bearer s3\t\r\n\r\n",
       "s3", "ping"},
      {"bearer missing", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "s3", "401"},
      {"401 whatever the path", "GET /nowhere HTTP/1.1\r\n\r\n", "s3", "401"},
      {"401 before 400", "\r\n\r\n", "s3", "401"},
      {"space before the colon", "GET / HTTP/1.1\r\nAuthorization : Bearer s3\r\n\r\n", "s3", "401"},
      {"bearer word is exact", "GET / HTTP/1.1\r\nAuthorization: bearer s3\r\n\r\n", "s3", "401"},
      {"secret is exact", "GET / HTTP/1.1\r\nAuthorization: Bearer s3x\r\n\r\n", "s3", "401"},
      {"bare newlines", "GET /connections HTTP/1.1\nauthorization: Bearer s3\n\n", "s3", "connections"},
      {"ping without query", "GET /ping HTTP/1.1\r\n\r\n", "", "ping"},
      {"ping with empty list", "GET /ping?t= HTTP/1.1\r\n\r\n", "", "ping"},
      {"first t= piece, empty items skipped", "GET /ping?a=1&t=a.b:443,,[::1]:8443&t=c:1 HTTP/1.1\r\n\r\n",
       "", "ping a.b:443 [::1]:8443"},
  };
  // The case name is printed on failure, since the heads themselves are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(kind(parse_stats_request(c.head, c.secret)), c.expected) << c.name;
}

TEST(PingTargets, AtMostSixtyFour) {
  std::string query = "t=";
  // Builds h0 to h64, one item over the limit, plus a trailing comma. The first 64 are kept, so
  // the last one is h63 and h64 is dropped.
  for (int i = 0; i < 65; ++i) query += "h" + std::to_string(i) + ":1,";
  const auto targets = ping_targets(query);
  ASSERT_EQ(targets.size(), kMaxPingTargets);
  EXPECT_EQ(targets.back(), "h63:1");
}

// Splitting at the last colon keeps the colons inside a bracketed IPv6 host, and the brackets stay
// part of the host. Ports are tried at both ends of the range, 0 and 65535, and one past it; a
// sign or an empty port rejects the whole text.
TEST(ParseProbeTarget, LastColonAndPlainPort) {
  struct Case {
    const char* text;
    std::optional<ProbeTarget> target;
  };
  const Case cases[] = {
      {"node.example:443", ProbeTarget{"node.example", 443}},
      {"[2001:db8::1]:8443", ProbeTarget{"[2001:db8::1]", 8443}},
      {"h:0", ProbeTarget{"h", 0}},
      {"h:65535", ProbeTarget{"h", 65535}},
      {"h", std::nullopt},
      {"h:", std::nullopt},
      {"h:+443", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_target(c.text), c.target) << c.text;
}

// The download total is the largest 64-bit unsigned value, so all 20 digits must come out without
// a sign or rounding. With the one-digit upload total the body is 82 bytes, which Content-Length
// has to match.
TEST(HttpResponse, FourHeaderLinesAndTheBody) {
  EXPECT_EQ(
      http_response("200 OK", connections_body(5, 18446744073709551615u)),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 82\r\nConnection: close\r\n\r\n"
      R"({"uploadTotal":5,"downloadTotal":18446744073709551615,"connections":[],"memory":0})");
  // Failed probes stay in the list as -1, so positions still match the requested targets; no
  // targets gives an empty array.
  EXPECT_EQ(ping_body({12, -1, 0}), "[12,-1,0]");
  EXPECT_EQ(ping_body({}), "[]");
}

}  // namespace
}  // namespace kuvoengine::stats
