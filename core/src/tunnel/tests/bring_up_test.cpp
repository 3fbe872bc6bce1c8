// Bring-ups and live reloads against the fake engine on a manual clock.
#include "core/src/tunnel/bring_up.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "core/src/engine_run/tests/engine_harness.h"
#include "core/src/tunnel/counters_access.h"
#include "core/src/tunnel/reload_live.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CapturedStderr;
using testing::ClockTicker;
using testing::contains;
using testing::EngineHarness;

// The .test ending is reserved, so the host cannot be a real node.
constexpr std::string_view kLink =
    "vless://0c3c1c9e-8f2a-4e3a-9d57-5b1c2c3d4e5f@node.test:443?security=reality&pbk=k&sid=1";

// The harness's engine, with the service's data folder in its directory and sealed
// documents that the fake engine can open.
struct BringUpSite {
  // The behaviour is handed to the harness: "ok" gives an engine that confirms a reload,
  // "mute-reload" one that never reports on it.
  explicit BringUpSite(std::string behaviour) : harness(std::move(behaviour)) {
    ::setenv("KUVO_FAKE_SETTINGS", KUVO_SETTINGS_JSON, 1);
    harness.site->data_dir = harness.dir / "data";
    harness.vpn->cleanup_pending = false;
  }

  // An order for the valid link unless the test gives another, with one domain in its route plan.
  VpnOrder order(OrderKind kind, std::string link = std::string(kLink)) const {
    VpnOrder order;
    order.kind = kind;
    order.link = std::move(link);
    order.plan.domains = {"example.com"};
    return order;
  }

  // Tells runs apart: a new bring-up makes a new secret, a live reload keeps the old one.
  std::string secret() {
    const std::lock_guard hold(harness.vpn->mutex);
    return harness.vpn->state.secret;
  }

  // Readable event texts for a failed check's message.
  std::vector<std::string> states() {
    std::vector<std::string> states;
    for (const auto& event : harness.events->taken()) states.push_back(event.dump());
    return states;
  }

  EngineHarness harness;
};

// Queues an order that nobody carries out, as a newer client request would.
void queue_newer_order(VpnService& vpn) {
  const std::lock_guard hold(vpn.mutex);
  vpn.state.queue.emplace_back();
}

// The silence must not fail the order: the reload gives up on the running engine, brings the
// tunnel up again and still replies OrderOk.
TEST(LiveReload, SilentEngineForTwentySecondsLeadsToANewBringUp) {
  BringUpSite site("mute-reload");
  CapturedStderr captured;
  // The reload's wait is measured on the manual clock, so something has to move that clock while
  // this thread is busy inside the call.
  ClockTicker ticker(*site.harness.clock, milliseconds(20));
  ASSERT_EQ(bring_up_tunnel(*site.harness.vpn, site.harness.site, site.order(OrderKind::Connect)),
            OrderReply(OrderOk{}));
  const std::string first_secret = site.secret();

  const auto began = site.harness.clock->now();
  EXPECT_EQ(reload_live(*site.harness.vpn, site.harness.site, site.order(OrderKind::Reload)),
            OrderReply(OrderOk{}));
  // Only a lower bound, because the measured span also takes in the second bring-up.
  EXPECT_GE(site.harness.clock->now() - began, seconds(20));
  EXPECT_TRUE(contains(captured.lines(),
                       "[vpn] замена конфига не удалась (движок не отчитался о перезагрузке) — поднимаем "
                       "туннель заново"));
  // One reload was tried and not repeated; the two starts are the first connect and the bring-up
  // that replaced it.
  EXPECT_EQ(site.harness.records("reload").size(), 1u);
  EXPECT_EQ(site.harness.records("start").size(), 2u);
  EXPECT_NE(site.secret(), first_secret);
  EXPECT_TRUE(std::regex_match(site.secret(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(site.harness.vpn->engine_running());
}

TEST(LiveReload, EngineThatAnswersKeepsItsRunAndParameters) {
  BringUpSite site("ok");
  CapturedStderr captured;
  ClockTicker ticker(*site.harness.clock, milliseconds(1));
  ASSERT_EQ(bring_up_tunnel(*site.harness.vpn, site.harness.site, site.order(OrderKind::Connect)),
            OrderReply(OrderOk{}));
  const std::string secret = site.secret();
  EXPECT_EQ(reload_live(*site.harness.vpn, site.harness.site, site.order(OrderKind::Reload)),
            OrderReply(OrderOk{}));
  // The same secret and a single start together show that the engine was never replaced.
  EXPECT_EQ(site.secret(), secret);
  EXPECT_EQ(site.harness.records("start").size(), 1u);
  EXPECT_TRUE(contains(captured.lines(), "[vpn] конфиг заменён на живом туннеле, разрыва не было"));
}

// A newer order is looked for after the node's names are resolved: the order ends
// there, starts no engine and tells the client nothing more.
TEST(BringUp, NewerOrderAfterResolutionSupersedesSilently) {
  BringUpSite site("ok");
  ClockTicker ticker(*site.harness.clock, milliseconds(1));
  // Queues the newer order from inside the resolution step, so it arrives at a known point of the
  // bring-up. A plain pointer will do, as the harness keeps the service alive throughout the call.
  site.harness.site->steps.pre_resolve_link = [vpn = site.harness.vpn.get()](nlohmann::json&) {
    queue_newer_order(*vpn);
  };
  EXPECT_EQ(bring_up_tunnel(*site.harness.vpn, site.harness.site, site.order(OrderKind::Connect)),
            OrderReply(OrderSuperseded{}));
  EXPECT_TRUE(site.harness.records("start").empty());
  const auto events = site.harness.events->taken();
  // The one event is the "connecting" sent before resolution; a superseded order adds neither a
  // failure nor a final state.
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(site.states());
  EXPECT_EQ(events[0].value("state", ""), "connecting");
}

TEST(LiveReload, NewerOrderAfterResolutionLeavesTheRunAlone) {
  BringUpSite site("ok");
  ClockTicker ticker(*site.harness.clock, milliseconds(1));
  ASSERT_EQ(bring_up_tunnel(*site.harness.vpn, site.harness.site, site.order(OrderKind::Connect)),
            OrderReply(OrderOk{}));
  // Counted after the connect, so that any further event must come from the reload.
  const std::size_t events = site.harness.events->taken().size();
  // Set only now: during the connect above, this step would have superseded that order and left no
  // run to reload.
  site.harness.site->steps.pre_resolve_link = [vpn = site.harness.vpn.get()](nlohmann::json&) {
    queue_newer_order(*vpn);
  };
  EXPECT_EQ(reload_live(*site.harness.vpn, site.harness.site, site.order(OrderKind::Reload)),
            OrderReply(OrderSuperseded{}));
  // The engine was not even asked to reload, so the old configuration goes on running.
  EXPECT_TRUE(site.harness.records("reload").empty());
  EXPECT_EQ(site.harness.events->taken().size(), events);
  EXPECT_TRUE(site.harness.vpn->engine_running());
}

// A failure while a newer order waits is returned but not shown: the newer order
// reports for itself. (A reload reads the link with no look for newer orders before.)
TEST(LiveReload, FailureReportStaysSilentWhileANewerOrderWaits) {
  BringUpSite site("ok");
  CapturedStderr captured;
  ClockTicker ticker(*site.harness.clock, milliseconds(1));
  ASSERT_EQ(bring_up_tunnel(*site.harness.vpn, site.harness.site, site.order(OrderKind::Connect)),
            OrderReply(OrderOk{}));
  const std::size_t events = site.harness.events->taken().size();
  // This step comes before the link is read, so the newer order is already waiting when the bad
  // link is found.
  site.harness.site->steps.reset_ruled_connections = [vpn = site.harness.vpn.get()](const RoutePlan&) {
    queue_newer_order(*vpn);
  };
  const std::string unsupported = "данный тип протокола не поддерживается клиентом";
  // The caller gets the full failure in the reply; the two checks after it show that neither the
  // client's events nor the log carry it.
  EXPECT_EQ(reload_live(*site.harness.vpn, site.harness.site, site.order(OrderKind::Reload, "garbage")),
            OrderReply(TunnelFailure{"", unsupported}));
  EXPECT_EQ(site.harness.events->taken().size(), events);
  EXPECT_FALSE(contains(captured.lines(), "[vpn] ❌ " + unsupported));
}

// The byte source is passed in, so the test can fix the bytes or make the source fail; it returns
// 0 or an error number.
TEST(CountersSecret, HexOfThirtyTwoBytesOrTheSourcesError) {
  const auto secret = counters_secret([](std::span<unsigned char> out) {
    // Byte i is i * 9 cut to eight bits: 0, 9, 18, 27 become 00, 09, 12, 1b. The small values show
    // that each byte keeps its leading zero, without which the length would fall below 64.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 9);
    return 0;
  });
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_TRUE(secret->starts_with("0071b6cf7049d876"));
  // A source that fails must yield its own error number and no secret.
  EXPECT_EQ(counters_secret([](std::span<unsigned char>) { return ENOSYS; }), std::unexpected(ENOSYS));
  // With the default source two calls must differ. This also catches a source that fails the same
  // way twice, since equal errors compare equal.
  EXPECT_NE(counters_secret(), counters_secret());
}

}  // namespace
}  // namespace kuvocore
