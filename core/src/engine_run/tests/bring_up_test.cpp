// Bring-ups and live reloads against the fake engine on a manual clock.
#include "core/src/engine_run/bring_up.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/src/engine_run/counters_access.h"
#include "core/src/engine_run/reload_live.h"
#include "core/src/engine_run/tests/engine_harness.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore::testing {
namespace {

// Queues an order that nobody carries out, as a newer client request would.
void queue_newer_order(VpnService& vpn) {
  const std::lock_guard hold(vpn.mutex);
  vpn.state.queue.emplace_back();
}

TEST(LiveReload, SilentEngineForTwentySecondsLeadsToANewBringUp) {
  EngineHarness harness("mute-reload");
  harness.serve_bring_ups();
  CapturedStderr captured;
  harness.tick(milliseconds(20));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  const std::string first_secret = harness.run_secret();

  const auto began = harness.clock->now();
  EXPECT_EQ(harness.reload(), OrderReply(OrderOk{}));
  EXPECT_GE(harness.clock->now() - began, seconds(20));
  EXPECT_TRUE(contains(captured.lines(),
                       "[vpn] замена конфига не удалась (движок не отчитался о перезагрузке) — поднимаем "
                       "туннель заново"));
  EXPECT_EQ(harness.records("reload").size(), 1u);
  EXPECT_EQ(harness.records("start").size(), 2u);
  EXPECT_NE(harness.run_secret(), first_secret);
  EXPECT_TRUE(std::regex_match(harness.run_secret(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(harness.vpn->engine_running());
}

TEST(LiveReload, EngineThatAnswersKeepsItsRunAndParameters) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  CapturedStderr captured;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  const std::string secret = harness.run_secret();
  EXPECT_EQ(harness.reload(), OrderReply(OrderOk{}));
  EXPECT_EQ(harness.run_secret(), secret);
  EXPECT_EQ(harness.records("start").size(), 1u);
  EXPECT_TRUE(contains(captured.lines(), "[vpn] конфиг заменён на живом туннеле, разрыва не было"));
}

// A data folder whose name is not UTF-8 cannot be named in the JSON command without
// changing it: the engine would be sent to another file. The tunnel comes up anew.
TEST(LiveReload, DocumentPathThatIsNotUtf8IsNeverSentButStartedAnew) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  harness.env->data_dir = harness.dir / "data\xff";
  CapturedStderr captured;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  EXPECT_EQ(harness.reload(), OrderReply(OrderOk{}));
  EXPECT_TRUE(harness.records("stdin").empty());
  const auto starts = harness.records("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(
      contains(captured.lines(),
               "[vpn] замена конфига не удалась (путь к конфигу не в UTF-8, команда его не передаст) — "
               "поднимаем туннель заново"));
  EXPECT_TRUE(harness.vpn->engine_running());
}

// The diagnostics get the attempt and the parsed outbound; each start and each live
// reload starts the run's watcher with the run's generation.
TEST(BringUp, StartsTheDiagnosticsAndTheWatcherOfTheRun) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  CapturedStderr captured;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  std::uint64_t generation = 0;
  {
    const std::lock_guard hold(harness.vpn->mutex);
    generation = harness.vpn->state.run_generation;
  }
  auto steps = harness.watch_steps->taken();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["step"], "run_diagnostics");
  EXPECT_EQ(steps[0]["attempt"], harness.vpn->attempt_counter.load());
  EXPECT_EQ(steps[0]["outbound"]["type"], "vless");
  EXPECT_EQ(steps[0]["outbound"]["server"], "node.test");
  EXPECT_EQ(steps[1],
            (nlohmann::json{{"step", "start_watchdog"}, {"generation", generation}, {"selected", false}}));

  ASSERT_EQ(harness.reload(), OrderReply(OrderOk{}));
  steps = harness.watch_steps->taken();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2],
            (nlohmann::json{{"step", "start_watchdog"}, {"generation", generation}, {"selected", false}}));
}

TEST(ReloadCommand, NamesTheDocumentByExactlyItsPath) {
  EXPECT_EQ(reload_command("/home/u/.config/Kuvo Connect/vpn_config.json"),
            "{\"cmd\":\"reload\",\"config\":\"/home/u/.config/Kuvo Connect/vpn_config.json\"}\n");
  EXPECT_EQ(reload_command("/home/юля/\"x\"/c.json"),
            "{\"cmd\":\"reload\",\"config\":\"/home/юля/\\\"x\\\"/c.json\"}\n");
  EXPECT_EQ(reload_command("/home/\xff/c.json"), std::nullopt);
}

// A newer order is looked for after the node's names are resolved: the order ends
// there, starts no engine and tells the client nothing more.
TEST(BringUp, NewerOrderAfterResolutionSupersedesSilently) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  harness.tick(milliseconds(1));
  harness.env->steps.pre_resolve_link = [vpn = harness.vpn.get()](nlohmann::json&) {
    queue_newer_order(*vpn);
  };
  EXPECT_EQ(harness.bring_up(), OrderReply(OrderSuperseded{}));
  EXPECT_TRUE(harness.records("start").empty());
  const auto events = harness.events->taken();
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(harness.states());
  EXPECT_EQ(events[0].value("state", ""), "connecting");
}

TEST(LiveReload, NewerOrderAfterResolutionLeavesTheRunAlone) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  const std::size_t events = harness.events->taken().size();
  harness.env->steps.pre_resolve_link = [vpn = harness.vpn.get()](nlohmann::json&) {
    queue_newer_order(*vpn);
  };
  EXPECT_EQ(harness.reload(), OrderReply(OrderSuperseded{}));
  EXPECT_TRUE(harness.records("reload").empty());
  EXPECT_EQ(harness.events->taken().size(), events);
  EXPECT_TRUE(harness.vpn->engine_running());
}

// A failure while a newer order waits is returned but not shown: the newer order
// reports for itself. (A reload reads the link with no look for newer orders before.)
TEST(LiveReload, FailureReportStaysSilentWhileANewerOrderWaits) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  CapturedStderr captured;
  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.bring_up(), OrderReply(OrderOk{}));
  const std::size_t events = harness.events->taken().size();
  harness.env->steps.reset_ruled_connections = [vpn = harness.vpn.get()](const RoutePlan&) {
    queue_newer_order(*vpn);
  };
  const std::string unsupported = "данный тип протокола не поддерживается клиентом";
  EXPECT_EQ(harness.reload("garbage"), OrderReply(TunnelFailure{"", unsupported}));
  EXPECT_EQ(harness.events->taken().size(), events);
  EXPECT_FALSE(contains(captured.lines(), "[vpn] ❌ " + unsupported));
}

// Without a secret any local program could read the counters: the order fails instead.
TEST(BringUp, RandomSourceFailureFailsTheOrder) {
  EngineHarness harness("ok");
  harness.serve_bring_ups();
  CapturedStderr captured;
  harness.env->random_source = [](std::span<unsigned char>) { return ENOSYS; };
  const OrderReply reply = harness.bring_up();
  ASSERT_TRUE(std::holds_alternative<TunnelFailure>(reply));
  const auto& failure = std::get<TunnelFailure>(reply);
  EXPECT_EQ(failure.kind, "");
  EXPECT_TRUE(failure.message.starts_with("генератор случайных: ")) << failure.message;
  EXPECT_TRUE(harness.records("start").empty());
  const auto events = harness.events->taken();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].value("state", ""), "disconnected");
  EXPECT_EQ(events[1].value("msg", ""), "❌ " + failure.message);
}

TEST(CountersSecret, HexOfThirtyTwoBytesOrTheSourcesError) {
  const auto secret = counters_secret([](std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 9);
    return 0;
  });
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_TRUE(secret->starts_with("0009121b242d363f"));
  EXPECT_EQ(counters_secret([](std::span<unsigned char>) { return ENOSYS; }), std::unexpected(ENOSYS));
  EXPECT_NE(counters_secret(), counters_secret());
}

}  // namespace
}  // namespace kuvocore::testing
