/*
 * Runs two steps of the bring-up, reading the document and settling its node names, without making
 * an interface. Each test gives the reading step a path in a temporary directory and a lookup
 * table in place of the system resolver, and drives the coroutines with block_on. The stage
 * returned by the first step is the input of the second, which waits for the lookup started there.
 * A manual clock sets the stage times, and the captured log shows which stages were marked.
 */
#include "kuvo-engine/tunnel/start_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-engine/intake/tests/temp_dir.h"
#include "kuvo-engine/tunnel/stage_timer.h"

namespace kuvoengine {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::runtime::ManualClock;
using kuvo_common::runtime::Runtime;
using nlohmann::json;
using namespace std::chrono_literals;

// Only for literals known to parse, since the result is dereferenced unchecked.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

// Answers from a table, the way the system resolver would; unknown names get nothing.
AddressLookup table_lookup(std::map<std::string, std::vector<IpAddr>> answers) {
  // The closure owns the table, because the lookup runs on the blocking pool and must not depend
  // on the caller's temporaries.
  return [answers = std::move(answers)](const std::string& name) {
    const auto found = answers.find(name);
    return found == answers.end() ? std::vector<IpAddr>{} : found->second;
  };
}

struct StartSteps : testing::Test {
  std::unique_ptr<Runtime> runtime = std::move(Runtime::create(2).value());
  ManualClock clock;
  testing_support::TempDir dir;
  kuvo_common::LogCapture log;

  // The braces around tun make it a one-element array. Only the naive outbound has a server, so
  // the document yields a single node name.
  json document(json tun, bool cache = true) {
    json doc = {{"inbounds", {tun}},
                {"outbounds",
                 {{{"type", "naive"}, {"tag", "a"}, {"server", "node-a.example"}, {"server_port", 443}},
                  {{"type", "direct"}, {"tag", "direct"}}}}};
    if (cache)
      doc["experimental"] = {{"cache_file", {{"enabled", true}, {"path", (dir / "vpn_cache.db").string()}}}};
    return doc;
  }
  std::string put(const json& doc) {
    const auto path = dir / "config.json";
    testing_support::write_file(path, doc.dump());
    return path.string();
  }
  // Keeps just the lines with the timer's prefix, in log order, so that other messages do not
  // disturb the comparison.
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.message.starts_with("подъём, ")) out.push_back(line.message);
    }
    return out;
  }
};

TEST_F(StartSteps, ReadsTheDocumentThenSettlesItsNodesStageByStage) {
  const json tun = {{"type", "tun"}, {"tag", "tun-in"},         {"address", {"172.19.0.1/30"}},
                    {"mtu", 1400},   {"interface_name", "kt0"}, {"auto_route", true}};
  const auto path = put(document(tun));
  StageTimer timer(clock);
  // Advanced after the timer was made and before the reading, so the first mark reports 3ms.
  clock.advance(3ms);
  auto stage = runtime->block_on(read_document_stage(
      path, timer, table_lookup({{"node-a.example", {ip("2001:db8::a"), ip("192.0.2.10")}}})));
  ASSERT_TRUE(stage) << stage.error().text;
  EXPECT_EQ(stage->node_names, std::vector<std::string>{"node-a.example"});
  EXPECT_EQ(stage->interface_name, "kt0");
  EXPECT_TRUE(stage->auto_route);
  EXPECT_EQ(stage->settings.mtu, 1400u);
  EXPECT_EQ(stage->settings.address, ip("172.19.0.1"));
  EXPECT_EQ(stage->settings.prefix, 30);
  // The node file is expected beside the cache file, with .nodes in place of .db.
  EXPECT_EQ(stage->node_file, dir / "vpn_cache.nodes");
  EXPECT_EQ(stage->tree["outbounds"][0]["server"], "node-a.example") << "pinning is a later step";

  clock.advance(250ms);  // making the interface
  const auto settled = runtime->block_on(settle_node_stage(*stage, timer, clock));
  ASSERT_TRUE(settled) << settled.error().text;
  // The table lists 2001:db8::a first, yet the IPv4 address is the one expected in the map.
  EXPECT_EQ(*settled, (NodeAddressMap{{"node-a.example", ip("192.0.2.10")}}));
  // Settling also writes the fresh answer to the node file, which is what a later settling can
  // fall back on.
  EXPECT_EQ(testing_support::read_file(dir / "vpn_cache.nodes"), "node-a.example 192.0.2.10");
  EXPECT_THAT(marks(), testing::ElementsAre("подъём, разбор конфига: 3ms", "подъём, имена нод: 250ms"));
}

TEST_F(StartSteps, DefaultsWithoutInterfaceNameRoutesOrCacheFile) {
  const auto path = put(document({{"type", "tun"}, {"address", {"10.7.0.1/24"}}}, /*cache=*/false));
  StageTimer timer(clock);
  // The empty table leaves node-a.example without an answer, yet the reading succeeds: the outcome
  // of the lookup is looked at only in settle_node_stage.
  auto stage = runtime->block_on(read_document_stage(path, timer, table_lookup({})));
  ASSERT_TRUE(stage) << stage.error().text;
  EXPECT_EQ(stage->interface_name, "kuvotun");
  EXPECT_FALSE(stage->auto_route);
  EXPECT_EQ(stage->node_file, std::nullopt);

  // Without a node file there is nothing to fall back on.
  const auto settled = runtime->block_on(settle_node_stage(*stage, timer, clock));
  ASSERT_FALSE(settled);
  // The document itself was accepted, so the failure is of kind Create and not Config.
  EXPECT_EQ(settled.error(), (StartFailure{ReportKind::Create, "имя ноды «node-a.example» не разрешилось"}));
  EXPECT_THAT(marks(), testing::ElementsAre(testing::StartsWith("подъём, разбор конфига: ")))
      << "a failed stage is not marked";
}

TEST_F(StartSteps, DocumentFailuresAreOfKindConfig) {
  StageTimer timer(clock);
  const auto missing =
      runtime->block_on(read_document_stage((dir / "none.json").string(), timer, table_lookup({})));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReportKind::Config);
  EXPECT_THAT(missing.error().text, testing::StartsWith("конфиг "));

  // Here the file exists and holds well-formed JSON; the number 5 as the log level is enough to
  // have it refused.
  const auto untyped =
      runtime->block_on(read_document_stage(put({{"log", {{"level", 5}}}}), timer, table_lookup({})));
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().kind, ReportKind::Config);
  EXPECT_THAT(untyped.error().text, testing::StartsWith("конфиг: конфиг не разобран: "));
}

// The address the system's DNS is handed to: the next one, while it stays inside the
// tunnel's prefix.
}  // namespace
}  // namespace kuvoengine
