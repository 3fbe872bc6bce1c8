/*
 * Tests the short protocol methods through the dispatcher, as a client would reach them, and the
 * parser behind the memory figure. Most cases build a fresh core without a running tunnel, send
 * one request and compare the returned JSON. Where a method acts on the core instead, by filling
 * or emptying caches or writing its own reply, the test inspects the core or the captured output.
 */
#include "core/src/rpc/dispatcher.h"

#include <gtest/gtest.h>

#include "core/src/rpc/process_stats.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using json = nlohmann::json;

// With 4096-byte pages, "5000 1200 …" gives 1200 * 4096 = 4915200 bytes. Runs of spaces and tabs
// separate fields like a single space. A missing second field, a minus, a second or detached plus,
// trailing letters and a number too large for 64 bits each give 0.
TEST(ResidentBytes, SecondFieldOfStatmTimesThePageSize) {
  const struct {
    std::string_view statm;
    std::uint64_t bytes;
  } cases[] = {
      {"5000 1200 300 10 0 900 0\n", 1200 * 4096},
      {"5000 +7 3", 7 * 4096},
      {"  5000\t\t12\n", 12 * 4096},
      {"5000", 0},
      {"", 0},
      {"5000 -7", 0},
      {"5000 ++7", 0},
      {"5000 + 7", 0},
      {"5000 7x", 0},
      {"5000 99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statm);
    EXPECT_EQ(resident_bytes_from_statm(c.statm, 4096), c.bytes);
  }
}

// Each call gets a core of its own, so no case sees state left by another.
MethodResult call(std::string_view method, std::string params = "null") {
  auto core = testing::make_core();
  return dispatch_request(Request{1, std::string(method), {std::move(params)}}, core);
}

// Parameters of the wrong shape are not errors: ping ignores them, and ping_nodes answers an empty
// list when the targets are not an array under their key.
TEST(SmallMethods, AnswersWithoutATunnel) {
  const struct {
    std::string_view method;
    std::string params;
    json result;
  } cases[] = {
      {"ping", R"({"x":1})", {{"ok", true}}},
      {"is_connected", "null", {{"connected", false}}},
      {"traffic", "null", {{"down", 0}, {"ok", false}, {"up", 0}}},
      {"ping_nodes", "null", {{"ms", json::array()}}},
      {"ping_nodes", R"({"targets":"a"})", {{"ms", json::array()}}},
      {"ping_nodes", R"(["a","b"])", {{"ms", json::array()}}},
      // Probed directly; targets that need no resolver, both failing before a connect.
      {"ping_nodes", R"({"targets":["127.0.0.1:a",1,"127.0.0.1"]})", {{"ms", {-1, -1}}}},
      {"prewarm_apps", "null", {{"ok", true}}},
      {"release_apps_cache", "null", {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const auto result = call(c.method, c.params);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.result);
  }
}

// The scan that prewarm_apps leaves running belongs to the service record, never the
// other way round: dropping the record ends it at once (its end stops and joins the
// scan), so no scan reads the record or the process's scan sources once they are gone.
TEST(SmallMethods, PrewarmScanNeverOutlivesTheRecord) {
  auto core = testing::make_core();
  const std::weak_ptr<CoreState> watched = core;
  ASSERT_EQ(dispatch_request(Request{1, "prewarm_apps", {}}, core), MethodResult(json{{"ok", true}}));
  // This drops the test's strong reference, so the weak one expires only if the running scan holds
  // none.
  core.reset();
  EXPECT_TRUE(watched.expired()) << "the scan keeps the record alive";
}

// Names match whole and with their case, so "Ping" and "pingx" are unknown. The dispatcher writes
// the error reply itself and returns an empty result, which keeps the caller from answering the
// same id twice.
TEST(SmallMethods, UnknownNamesAnswerThemselvesWithAnError) {
  for (const std::string_view name : {"Ping", "", "pingx", "Connect"}) {
    testing::OutputPipe out;
    auto core = testing::make_core(out.write_end());
    EXPECT_FALSE(dispatch_request(Request{9, std::string(name), {}}, core).has_value());
    const std::vector<json> replies = {{{"error", "неизвестный метод: " + std::string(name)}, {"id", 9}}};
    EXPECT_EQ(out.lines(), replies);
  }
}

TEST(SmallMethods, ReleaseAppsCacheEmptiesBothCaches) {
  auto core = testing::make_core();
  // Both caches are filled first; the checks below want them absent, not merely empty.
  core->apps_cache = std::vector<AppEntry>{{"a", "/bin/a", ""}};
  core->icon_cache = std::map<std::string, std::string>{{"/bin/a", "data:"}};
  dispatch_request(Request{1, "release_apps_cache", {}}, core);
  EXPECT_FALSE(core->apps_cache.has_value());
  EXPECT_FALSE(core->icon_cache.has_value());
}

}  // namespace
}  // namespace kuvocore
