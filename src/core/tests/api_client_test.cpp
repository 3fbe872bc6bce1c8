/*
 * Drives the API client over a scripted transport to check which origin is asked, what is sent and
 * how replies become errors. A request goes to one origin first and to the other only after a
 * network failure; the outcome decides which goes first next time, and that choice is kept in
 * backend.json. The tests read the hosts and requests the transport recorded, the log lines and
 * that file. Time moves only when a test advances the manual clock.
 */
#include <gtest/gtest.h>

#include "src/core/api/api_client.h"
#include "src/core/api/requests.h"
#include "src/core/tests/fake_transport.h"
#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::ok;
using testing::refused;
using testing::TempFolder;

constexpr std::string_view kPrimary = "api.primary.example";
constexpr std::string_view kFallback = "api.fallback.example";
// A round number of seconds, so the deadline stored in backend.json can be checked by eye.
const auto kStart = std::chrono::system_clock::time_point(1'700'000'000s);

// One client over a fake transport, its backend.json in a fresh folder, a manual clock.
struct Rig {
  // The state keeps a reference to the clock and reads its path from the folder, and the client
  // uses the state and the log, so they are declared in that order and destroyed in reverse. The
  // lambdas hold this, so a Rig has to stay where it was built.
  TempFolder folder;
  ManualClock clock;
  std::unique_ptr<OriginState> state;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::vector<std::string> log;
  std::unique_ptr<ApiClient> api;

  // A given backend text is written before the state is built, so it is in place whenever the
  // state first reads the file.
  explicit Rig(std::optional<std::string> backend = std::nullopt) {
    clock.set_wall(kStart);
    if (backend) testing::write_file(backend_file(), *backend);
    state = std::make_unique<OriginState>([this] { return backend_file(); }, clock);
    // The factory hands out the same fake for any agent, so the scripted answers and recorded
    // requests stay in one place.
    api = std::make_unique<ApiClient>(
        ApiOrigins{{std::string(kPrimary), "127.0.0.2"}, {std::string(kFallback), "127.0.0.3"}}, *state,
        [this](std::shared_ptr<ResolverCache>) { return transport; },
        [this](std::string_view line) { log.emplace_back(line); });
  }
  std::filesystem::path backend_file() const { return folder.path() / "backend.json"; }
  std::string backend() const { return testing::read_file(backend_file()); }
};

TEST(ApiClientTest, RefusedPrimaryFallsBackAndTheFallbackGoesFirstFor600s) {
  Rig rig;
  rig.transport->answer(std::string(kPrimary), {refused()});
  // One scripted answer serves all three requests that reach the fallback in this test.
  rig.transport->answer(std::string(kFallback), {ok("{}")});
  ASSERT_TRUE(fetch_public_settings(*rig.api));
  // The start plus 600 s: 1700000000 + 600. The file holds the moment until which the fallback
  // goes first.
  EXPECT_EQ(rig.backend(), "1700000600");
  // A request rescued by the other origin is a success and leaves no log line.
  EXPECT_TRUE(rig.log.empty());

  ASSERT_TRUE(fetch_public_settings(*rig.api));
  EXPECT_EQ(rig.transport->hosts(), (std::vector<std::string>{std::string(kPrimary), std::string(kFallback),
                                                              std::string(kFallback)}));
  // Exactly 600 s, so this also checks the edge: at the deadline itself the preference is already
  // over.
  rig.clock.advance(600s);
  ASSERT_TRUE(fetch_public_settings(*rig.api));
  const auto hosts = rig.transport->hosts();  // 600 s on: the primary first again
  // Two hosts for the first request, one for the second, two for the third.
  ASSERT_EQ(hosts.size(), 5u);
  EXPECT_EQ(hosts[3], kPrimary);
  EXPECT_EQ(hosts[4], kFallback);
}

TEST(ApiClientTest, PrimaryRescuingAFallbackFirstRequestPutsItFirstAtOnce) {
  // The deadline lies 300 s ahead, so the fallback goes first. The spaces and the plus sign check
  // that the number is still read.
  Rig rig(" +1700000300 ");
  rig.transport->answer(std::string(kFallback), {std::unexpected(std::string("no reply head"))});
  rig.transport->answer(std::string(kPrimary), {ok("{}")});
  ASSERT_TRUE(fetch_public_settings(*rig.api));
  EXPECT_EQ(rig.transport->hosts(),
            (std::vector<std::string>{std::string(kFallback), std::string(kPrimary)}));
  // The preference is cleared at once instead of running out its remaining 300 s.
  EXPECT_EQ(rig.backend(), "0");
  EXPECT_FALSE(rig.state->system_resolution_only());
}

// Any reply from the server, even a broken one, settles the request. An error status takes its
// message from the detail field, else from the body, else from the status number; a success status
// whose body is not a JSON object is an invalid reply.
TEST(ApiClientTest, OnlyNetworkFailuresTryTheOtherOrigin) {
  struct Case {
    HttpResult first;
    ApiError error;
  } cases[] = {
      {ok("", 500), {ApiErrorKind::Server, "HTTP 500"}},
      {ok("internal", 500), {ApiErrorKind::Server, "internal"}},
      {ok(R"({"detail":"device_limit"})", 403), {ApiErrorKind::DeviceLimit, "device_limit"}},
      {ok("[1]"), {ApiErrorKind::Server, "неверный ответ сервера"}},
      {HttpReply{200, "", true}, {ApiErrorKind::Server, "неверный ответ сервера"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    Rig rig;
    rig.transport->answer(std::string(kPrimary), {c.first});
    // The fallback would have succeeded, so a single recorded host proves it was not asked.
    rig.transport->answer(std::string(kFallback), {ok("{}")});
    EXPECT_EQ(fetch_public_settings(*rig.api), std::unexpected(c.error));
    EXPECT_EQ(rig.transport->hosts().size(), 1u);
    EXPECT_EQ(rig.log,
              (std::vector<std::string>{"запрос /api/settings: " + std::string(kind_name(c.error.kind)) +
                                        " " + c.error.message}));
    // A server error says nothing against the origin's reachability, so no preference is stored.
    EXPECT_FALSE(std::filesystem::exists(rig.backend_file()));
  }
}

// The caller and the log get the first origin's failure, not the second's. With neither origin
// reachable, the state switches to system name resolution, and no fallback preference is stored.
TEST(ApiClientTest, BothOriginsFailingLogsTheFirstFailureOnceAndStopsPinning) {
  Rig rig;
  rig.transport->answer(std::string(kPrimary), {std::unexpected(std::string("first"))});
  rig.transport->answer(std::string(kFallback), {std::unexpected(std::string("second"))});
  const auto result = fetch_countries(*rig.api, "1234567812345678");
  EXPECT_EQ(result, std::unexpected(ApiError{ApiErrorKind::Network, "first"}));
  EXPECT_EQ(rig.log, (std::vector<std::string>{"запрос /api/countries: Network first"}));
  EXPECT_TRUE(rig.state->system_resolution_only());
  EXPECT_FALSE(std::filesystem::exists(rig.backend_file()));
}

TEST(ApiClientTest, GetsCarryTheAccountHeadersAndPostsOnlyTheContentType) {
  Rig rig;
  // The deletion gets this same reply; it succeeds although the body has nothing to do with it.
  rig.transport->answer(std::string(kPrimary), {ok(R"({"keys":{"1":"kv1.a"},"refresh_s":5})")});
  ASSERT_TRUE(fetch_country_keys(*rig.api, "1234567812345678", "dev-1"));
  ASSERT_TRUE(delete_account(*rig.api, "1234567812345678"));
  const auto requests = rig.transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].post);
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::string>{"X-Kuvo-Code: 1234567812345678", "X-Kuvo-Device: dev-1"}));
  EXPECT_TRUE(requests[1].post);
  EXPECT_EQ(requests[1].url, "https://api.primary.example/api/account/delete");
  EXPECT_EQ(requests[1].headers, (std::vector<std::string>{"Content-Type: application/json"}));
  // A POST carries the account number in its JSON body, where a GET puts it in a header.
  EXPECT_EQ(requests[1].body, R"({"code":"1234567812345678"})");
}

TEST(ApiClientTest, PostRepliesThatCannotBeReadAreNetworkFailures) {
  Rig rig;
  // Two kinds of unreadable success: a reply with its last flag set, and a body that is not valid
  // UTF-8. A GET reports the flagged one as a server error; a POST treats it as a network failure
  // and so tries the other origin.
  rig.transport->answer(std::string(kPrimary), {HttpReply{200, "", true}, ok("\xff")});
  rig.transport->answer(std::string(kFallback), {ok("", 503)});
  // The fallback's 503 is dropped: the first failure is the one that counts.
  EXPECT_EQ(report_usage(*rig.api, "1", "d", 1, 1).error().kind, ApiErrorKind::Network);
  EXPECT_EQ(report_usage(*rig.api, "1", "d", 1, 1).error().kind, ApiErrorKind::Network);
}

// The answers are used in order, one for each call below.
TEST(ApiClientTest, RegistrationWithInviteMapsRefusals) {
  Rig rig;
  rig.transport->answer(std::string(kPrimary), {ok(R"({"detail":"Invite expired"})", 400),
                                                ok(R"({"detail":"Invite expired"})", 429), ok("", 200)});
  // The first two replies have the same detail, so the status decides: 400 means a bad invite, 429
  // a device limit. A success with an empty body is still an error, since there is no account
  // number in it.
  EXPECT_EQ(register_with_invite(*rig.api, "ABC", "d", "ru").error().kind, ApiErrorKind::InviteInvalid);
  EXPECT_EQ(register_with_invite(*rig.api, "ABC", "d", "ru").error().kind, ApiErrorKind::DeviceLimit);
  EXPECT_EQ(register_with_invite(*rig.api, "ABC", "d", "ru").error(),
            (ApiError{ApiErrorKind::Server, "Пустой ответ сервера"}));
}

// The factory records the cache it is given, which shows what a new agent shares with the old one.
TEST(ApiClientTest, ResetAgentBuildsAFreshOneOverTheSameCache) {
  TempFolder folder;
  ManualClock clock;
  OriginState state([&] { return folder.path() / "backend.json"; }, clock);
  std::vector<std::shared_ptr<ResolverCache>> caches;
  ApiClient api({{"a", "1.1.1.1"}, {"b", "1.1.1.2"}}, state, [&](std::shared_ptr<ResolverCache> cache) {
    caches.push_back(cache);
    return std::make_shared<FakeTransport>();
  });
  const auto before = api.current_agent();
  api.reset_agent();
  EXPECT_NE(api.current_agent(), before);
  // One call for the first agent and one for the reset. Both get the same cache object, so what
  // was resolved before the reset is kept.
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_EQ(caches[0], caches[1]);
}

}  // namespace
}  // namespace kuvo_client
