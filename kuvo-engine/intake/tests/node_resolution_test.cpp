/*
 * Tests how looked-up answers become node addresses. resolve_node_names picks one address per name
 * or none, and settle_from_outcome combines that outcome with the remembered addresses, writes the
 * node file and fails when a name is left without an address. Neither needs a runtime or a clock
 * here: lookups are plain functions and outcomes are built by hand. Log messages are compared word
 * for word, so a changed text breaks these tests.
 */
#include "kuvo-engine/intake/node_resolution.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "kuvo-common/log_capture.h"
#include "kuvo-engine/intake/tests/ip_text.h"
#include "kuvo-engine/intake/tests/temp_dir.h"

namespace kuvoengine {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::LogCapture;
using kuvo_common::LogLevel;
using testing::ElementsAre;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::ip;

TEST(ResolveNodeNames, TakesTheFirstIpv4ElseTheFirstAnswerAndRefusesFakeAddresses) {
  // The order within each answer matters: the choice is made first and checked for the fake range
  // afterwards.
  const std::map<std::string, std::vector<IpAddr>> answers = {
      {"mixed.example", {ip("2001:db8::1"), ip("192.0.2.1"), ip("192.0.2.2")}},
      {"v6.example", {ip("2001:db8::5"), ip("2001:db8::6")}},
      {"fake.example", {ip("198.18.0.5"), ip("192.0.2.9")}},
      {"fake-late.example", {ip("2001:db8::7"), ip("198.19.1.1")}},
  };
  // A name without an entry gets an empty answer, which stands for a resolver that knows nothing
  // of it.
  const AddressLookup lookup = [&](const std::string& name) {
    const auto it = answers.find(name);
    return it == answers.end() ? std::vector<IpAddr>{} : it->second;
  };
  LogCapture log;

  const auto result = resolve_node_names(
      {"mixed.example", "v6.example", "fake.example", "silent.example", "fake-late.example"}, lookup);

  EXPECT_THAT(
      result,
      ElementsAre(NodeLookup{"mixed.example", ip("192.0.2.1")}, NodeLookup{"v6.example", ip("2001:db8::5")},
                  NodeLookup{"fake.example", std::nullopt}, NodeLookup{"silent.example", std::nullopt},
                  NodeLookup{"fake-late.example", std::nullopt}));
  const auto lines = log.lines();
  // Two refusals, two lines: an empty answer is not logged at this step.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::Error);
  EXPECT_EQ(lines[0].message,
            "имя ноды «fake.example» разрешилось в подставной адрес 198.18.0.5 — ответ отвергнут");
  EXPECT_EQ(lines[1].message,
            "имя ноды «fake-late.example» разрешилось в подставной адрес 198.19.1.1 — ответ отвергнут");
}

TEST(ResolveNodeNames, SystemLookupAnswersLiteralsAndRefusesNamesWithNul) {
  EXPECT_EQ(system_lookup("192.0.2.44"), std::vector<IpAddr>{ip("192.0.2.44")});
  EXPECT_TRUE(system_lookup(std::string("192.0.2.44\0x", 12)).empty());
}

// Runs the settling step against a node file in a fresh directory. The log capture lives as long
// as the fixture, so messages of several settle calls in one test add up.
struct SettleFixture : testing::Test {
  TempDir dir;
  std::filesystem::path node_file = dir / "vpn_cache.nodes";
  LogCapture log;

  // Loads the remembered addresses just before settling, so a test must write the node file before
  // it calls this. Without a file the remembered map is empty too.
  std::expected<NodeAddressMap, IntakeError> settle(ResolutionOutcome outcome, std::vector<std::string> names,
                                                    bool with_file = true) {
    const std::optional<std::filesystem::path> file = with_file ? std::optional(node_file) : std::nullopt;
    return settle_from_outcome(std::move(outcome), names, file,
                               with_file ? load_remembered_nodes(node_file) : RememberedNodes{});
  }
};

TEST_F(SettleFixture, FreshAnswersWinAndAreRemembered) {
  write_file(node_file, "a.example 192.0.2.100\nold.example 192.0.2.50");
  const auto settled =
      settle(NodeResolution{{"a.example", ip("192.0.2.1")}, {"b.example", ip("2001:db8::2")}},
             {"a.example", "b.example"});
  ASSERT_TRUE(settled) << settled.error().text;
  EXPECT_EQ(*settled, (NodeAddressMap{{"a.example", ip("192.0.2.1")}, {"b.example", ip("2001:db8::2")}}));
  // The file is merged, not rebuilt: a.example gets its new address, b.example is added, and
  // old.example stays though this document does not name it.
  EXPECT_EQ(read_file(node_file), "a.example 192.0.2.1\nb.example 2001:db8::2\nold.example 192.0.2.50");
  EXPECT_THAT(log.messages(),
              ElementsAre("нода «a.example» — это 192.0.2.1", "нода «b.example» — это 2001:db8::2"));
}

TEST_F(SettleFixture, AnUnchangedAnswerLeavesTheFileAlone) {
  write_file(node_file, "a.example 192.0.2.1");
  const auto witness = dir / "witness";
  // A save goes through a new file, which would part node_file from this link. The two remain
  // equivalent only if nothing was saved.
  ASSERT_EQ(::link(node_file.c_str(), witness.c_str()), 0);
  ASSERT_TRUE(settle(NodeResolution{{"a.example", ip("192.0.2.1")}}, {"a.example"}));
  EXPECT_TRUE(std::filesystem::equivalent(node_file, witness)) << "the file was written again";
}

TEST_F(SettleFixture, SilentResolverFallsBackOnRememberedAddresses) {
  write_file(node_file, "a.example 192.0.2.100\nb.example 2001:db8::100");
  const auto settled = settle(ResolverSilent{}, {"a.example", "b.example"});
  ASSERT_TRUE(settled) << settled.error().text;
  EXPECT_EQ(*settled, (NodeAddressMap{{"a.example", ip("192.0.2.100")}, {"b.example", ip("2001:db8::100")}}));
  EXPECT_THAT(log.messages(), ElementsAre("системный резолвер молчит — берём запомненные адреса",
                                          "нода «a.example» — запомненный адрес 192.0.2.100",
                                          "нода «b.example» — запомненный адрес 2001:db8::100"));
  // Falling back is a warning, not an error, since the start can still succeed.
  EXPECT_EQ(log.lines()[0].level, LogLevel::Warn);
}

TEST_F(SettleFixture, UnansweredNameTakesItsRememberedAddress) {
  write_file(node_file, "b.example 192.0.2.200");
  // A partly answered outcome: the fresh address is used for one name and the file serves the
  // other.
  const auto settled = settle(NodeResolution{{"a.example", ip("192.0.2.1")}, {"b.example", std::nullopt}},
                              {"a.example", "b.example"});
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->at("b.example"), ip("192.0.2.200"));
  EXPECT_THAT(log.messages(), ElementsAre("нода «a.example» — это 192.0.2.1",
                                          "имя ноды «b.example» не разрешилось — поищем запомненное",
                                          "нода «b.example» — запомненный адрес 192.0.2.200"));
}

TEST_F(SettleFixture, FailuresNameTheFirstNameWithoutAnAddress) {
  struct Case {
    std::string_view name;
    ResolutionOutcome outcome;
    bool with_file;
    std::string text;
  };
  // Remembers c.example alone, so a.example and b.example have nothing to fall back on.
  write_file(node_file, "c.example 192.0.2.3");
  // Names are taken in the order asked, so a.example is reported although b.example lacks an
  // address as well. A failed task ends the settling with its own text and does not turn to the
  // remembered addresses.
  const Case cases[] = {
      {"nothing anywhere", NodeResolution{{"a.example", std::nullopt}, {"b.example", std::nullopt}}, true,
       "имя ноды «a.example» не разрешилось"},
      {"silent, one remembered", ResolverSilent{}, true, "имя ноды «a.example» не разрешилось"},
      {"no node file: the remembered one is not used", ResolverSilent{}, false,
       "имя ноды «a.example» не разрешилось"},
      {"task failed", ResolutionFailed{"пул остановлен"}, true, "разрешение имён: пул остановлен"},
  };
  for (const auto& c : cases) {
    const auto settled = settle(c.outcome, {"a.example", "b.example", "c.example"}, c.with_file);
    ASSERT_FALSE(settled) << c.name;
    EXPECT_EQ(settled.error(), (IntakeError{IntakeErrorKind::Create, c.text})) << c.name;
  }
  // A fresh answer saved before the failure stays saved.
  ASSERT_FALSE(settle(NodeResolution{{"c.example", ip("192.0.2.33")}, {"a.example", std::nullopt}},
                      {"c.example", "a.example"}));
  EXPECT_EQ(read_file(node_file), "c.example 192.0.2.33");
}

TEST_F(SettleFixture, WithoutANodeFileNothingIsWritten) {
  const auto settled = settle(NodeResolution{{"a.example", ip("192.0.2.1")}}, {"a.example"}, false);
  ASSERT_TRUE(settled);
  // The node file's path lies in this directory, so a stray write or a temporary left behind would
  // show.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kuvoengine
