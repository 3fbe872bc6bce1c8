/*
 * Runs the control client against a Python child process that plays the engine's endpoint, then
 * checks the two reply readers on literal bodies. The suite starts the child once and takes the
 * port from its first output line; requests() reads each later line as one JSON row for a request
 * the endpoint saw. The cases share that single stream, so a case must take the rows of its own
 * requests, or the next case reads them as its own. The tests after the fixture's own need no
 * child process.
 */
#include "core/src/control/control_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/control/http_get.h"
#include "core/src/process/engine_env.h"
#include "core/src/process/process_kit.h"

namespace kuvocore {
namespace {

// Applies to one row, not to a whole call: requests() arms the alarm before each read and clears
// it after. SIGALRM ends the whole test process by default, not just the running case.
constexpr unsigned kRequestWaitSeconds = 60;

struct Request {
  std::string target;
  // Nothing when the row holds JSON null, which stays distinct from an empty string.
  std::optional<std::string> authorization;
};

// The stand-in endpoint (tests/endpoint.py), one for all cases: the secret picks its reply.
class ControlEndpoint : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(init_http_client());
    SpawnRequest r;
    r.program = "/usr/bin/python3";
    r.args = {KUVO_CONTROL_ENDPOINT_PY};
    r.env = {"PATH=/usr/bin:/bin"};
    r.stdin_mode = Stdio::Pipe;  // its end ends the endpoint, should this process die first
    r.stdout_mode = Stdio::Pipe;
    auto child = spawn(r);
    ASSERT_TRUE(child.has_value());
    // The pipe is moved out before the child itself is moved to the heap; in the other order it
    // would be taken from a moved-from object.
    reader_ = new LineReader(std::move(child->stdout_pipe));
    endpoint_ = new Child(std::move(*child));
    // Blocks until the endpoint has printed its port, so no case can run before there is an
    // address to ask.
    const auto port = reader_->next_line();
    ASSERT_TRUE(port.has_value());
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }
  static void TearDownTestSuite() {
    delete endpoint_;  // killed and reaped
    delete reader_;
  }

  static ControlClient client(std::string secret) { return ControlClient{std::move(secret), port_}; }

  // The next `n` requests the endpoint saw, ordered by target length. A request that never
  // came would block the reading: the alarm ends the test instead.
  static std::vector<Request> requests(std::size_t n) {
    std::vector<Request> out;
    for (std::size_t i = 0; i < n; ++i) {
      ::alarm(kRequestWaitSeconds);
      const auto line = reader_->next_line();
      ::alarm(0);
      // The endpoint's output has ended, so the result may hold fewer than `n` rows; callers check
      // the size or use at().
      if (!line) break;
      const auto row = nlohmann::json::parse(*line);
      Request request{row.at("target").get<std::string>(), std::nullopt};
      if (!row.at("authorization").is_null())
        request.authorization = row.at("authorization").get<std::string>();
      out.push_back(std::move(request));
    }
    // Makes the order independent of arrival: in the 70-target case the request with 6 targets
    // comes first and the one with 64 second.
    std::ranges::sort(out, {}, [](const Request& r) { return r.target.size(); });
    return out;
  }

  // Proves that nothing was asked since the last look: the next request seen is this one.
  static void expect_no_request_since() {
    // A stray earlier request would have left its row ahead of this one, and its header would
    // differ from "Bearer object". The secret under suspicion must therefore not be "object"
    // itself.
    ASSERT_TRUE(engine_totals(client("object")).has_value());
    EXPECT_EQ(requests(1).at(0).authorization, "Bearer object");
  }

  // Static because a new fixture object is made for each case, while the child process, its reader
  // and the port last for the whole suite.
  static inline Child* endpoint_ = nullptr;
  static inline LineReader* reader_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(ControlEndpoint, TotalsInEveryFormTheEngineMayWrite) {
  struct Case {
    const char* secret;
    std::optional<Totals> totals;
  };
  // Totals holds upload first, then download. A reply that is refused must give nothing at all,
  // not zeros.
  const Case cases[] = {
      {"object", Totals{1, 2}},      {"upload-only", Totals{5, 0}}, {"pair", Totals{3, 4}},
      {"exact-limit", Totals{6, 7}}, {"over-limit", std::nullopt},  {"negative", std::nullopt},
      {"twice", std::nullopt},       {"status-500", std::nullopt},  {"wrong", std::nullopt},  // answered 401
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_totals(client(c.secret)), c.totals) << c.secret;
    // A refused reply still leaves a row, so one is taken on every pass; otherwise the next secret
    // would be compared with this one's request.
    const auto seen = requests(1);
    ASSERT_EQ(seen.size(), 1u) << c.secret;
    EXPECT_EQ(seen[0].target, "/connections");
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + c.secret);
  }
}

TEST_F(ControlEndpoint, EmptySecretAsksNothing) {
  EXPECT_EQ(engine_totals(client("")), std::nullopt);
  const std::vector<std::string> targets = {"a:1"};
  EXPECT_EQ(engine_ping(client(""), targets), std::nullopt);
  expect_no_request_since();
}

TEST_F(ControlEndpoint, ProxyVariablesAreIgnored) {
  // A proxy nobody listens on: a request that went through it would fail.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const auto totals = engine_totals(client("object"));
  // Cleared before the assertion, because a failed ASSERT_EQ returns at once and would leave the
  // variables set for later cases in this process.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_EQ(totals, (Totals{1, 2}));
  EXPECT_EQ(requests(1).at(0).target, "/connections");
}

TEST_F(ControlEndpoint, PingSendsHostAndPortOnly) {
  // The targets are cut at their first slash, so "b:1/x/y" is sent as "b:1", while the brackets of
  // an IPv6 address stay.
  const std::vector<std::string> targets = {"a.example:443/sni.example", "[2001:db8::1]:8443", "b:1/x/y"};
  EXPECT_EQ(engine_ping(client("ping"), targets), (std::vector<std::int64_t>{10, 11, 12}));
  const auto seen = requests(1);
  EXPECT_EQ(seen.at(0).target, "/ping?t=a.example:443,[2001:db8::1]:8443,b:1");
  EXPECT_EQ(seen.at(0).authorization, "Bearer ping");
}

TEST_F(ControlEndpoint, PingRefusesAnAnswerOfAnotherLength) {
  const std::vector<std::string> two = {"a:1", "b:2"};
  EXPECT_EQ(engine_ping(client("three"), two), std::nullopt);
  // The answer was refused but the request was made; its row is taken and dropped to keep the
  // stream in step.
  requests(1);
  // A target holding "," becomes two for the engine; the count check catches it.
  const std::vector<std::string> joined = {"a:1,b:2"};
  EXPECT_EQ(engine_ping(client("ping"), joined), std::nullopt);
  requests(1);
}

TEST_F(ControlEndpoint, PingAsksInGroupsOfSixtyFour) {
  std::vector<std::string> targets;
  // 70 targets make one group of 64 and one of 6.
  for (int i = 0; i < 70; ++i) targets.push_back("10.0.0." + std::to_string(i) + ":443/sni");
  std::vector<std::int64_t> expected;
  // The endpoint numbers the delays of each request from 10, so the joined result runs 10 to 73
  // and then starts again, 10 to 15. This shows that the groups are put together in target order.
  for (int i = 0; i < 64; ++i) expected.push_back(10 + i);
  for (int i = 0; i < 6; ++i) expected.push_back(10 + i);

  EXPECT_EQ(engine_ping(client("ping"), targets), expected);
  const auto seen = requests(2);
  ASSERT_EQ(seen.size(), 2u);
  // The shorter target sorts first, so this is the second group, targets 64 to 69.
  EXPECT_EQ(seen[0].target,
            "/ping?t=10.0.0.64:443,10.0.0.65:443,10.0.0.66:443,10.0.0.67:443,10.0.0.68:443,"
            "10.0.0.69:443");
  EXPECT_TRUE(seen[1].target.starts_with("/ping?t=10.0.0.0:443,10.0.0.1:443,"));
  EXPECT_TRUE(seen[1].target.ends_with(",10.0.0.63:443"));
}

TEST(ControlClient, NothingWhenNoEndpointListens) {
  ASSERT_TRUE(init_http_client());
  // A port that was free a moment ago.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname then reads it back in
  // network byte order, and closing the socket leaves nobody listening there.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  const ControlClient closed{"object", ntohs(address.sin_port)};
  EXPECT_EQ(engine_totals(closed), std::nullopt);
  const std::vector<std::string> targets = {"a:1"};
  EXPECT_EQ(engine_ping(closed, targets), std::nullopt);
}

TEST(ControlReplies, TotalsReader) {
  struct Case {
    const char* body;
    std::optional<Totals> totals;
  };
  // A missing key counts as 0, unknown keys are skipped even when repeated, and only keys at the
  // top level count. The limit is 64 unsigned bits: 18446744073709551615 passes and one more
  // refuses the whole body, as do 1.0, a string, null or text after the object.
  const Case cases[] = {
      {R"({"downloadTotal":18446744073709551615,"memory":0})", Totals{0, 18446744073709551615ull}},
      {R"({})", Totals{0, 0}},
      {R"({"memory":1,"memory":2,"uploadTotal":3})", Totals{3, 0}},
      {R"({"connections":[{"uploadTotal":1}],"uploadTotal":2})", Totals{2, 0}},
      {R"([1,2,3])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"uploadTotal":1.0})", std::nullopt},
      {R"({"uploadTotal":"1"})", std::nullopt},
      {R"({"uploadTotal":null})", std::nullopt},
      {R"({"downloadTotal":18446744073709551616})", std::nullopt},
      {R"({"uploadTotal":1} x)", std::nullopt},
      {R"(" ")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_totals(c.body), c.totals) << c.body;
}

TEST(ControlReplies, DelaysReader) {
  using Delays = std::vector<std::int64_t>;
  struct Case {
    const char* body;
    std::optional<Delays> delays;
  };
  // Delays are signed 64-bit integers, so both ends of that range pass and 9223372036854775808
  // does not. An empty array is a valid answer of no delays, unlike an object or a second value
  // after the array, which give nothing.
  const Case cases[] = {
      {"[12,-1,0]", Delays{12, -1, 0}},
      {"[]", Delays{}},
      {"[9223372036854775807,-9223372036854775808]", Delays{INT64_MAX, INT64_MIN}},
      {"[9223372036854775808]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[null]", std::nullopt},
      {"{}", std::nullopt},
      {"[1] [2]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_delays(c.body), c.delays) << c.body;
}

}  // namespace
}  // namespace kuvocore
