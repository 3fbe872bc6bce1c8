/*
 * Tests the connect request from its parameters to its answer, and the reporting of a failed
 * start. The first test maps tunnel replies to result objects, and the second checks when a
 * failure is shown to the user. The last sends whole requests through the method into a recording
 * tunnel, which keeps the order it received and returns a chosen reply, so both directions are
 * checked in one call.
 */
#include "core/src/rpc/connect_method.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/src/engine_run/report_failure.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using json = nlohmann::json;

// A success names the foreign proxy, as an empty string when there is none. A superseded order is
// not ok but carries no error text or toast key. The last case sets the AppImage flag along with a
// refused permission, which selects the AppImage variant of the toast key.
TEST(ConnectResult, EachAnswer) {
  const struct {
    OrderReply reply;
    std::optional<std::string> proxy;
    bool appimage;
    json result;
  } cases[] = {
      {OrderOk{}, std::nullopt, false, {{"foreign_proxy", ""}, {"ok", true}}},
      {OrderOk{}, "127.0.0.1:3128", false, {{"foreign_proxy", "127.0.0.1:3128"}, {"ok", true}}},
      {OrderSuperseded{}, std::nullopt, false, {{"ok", false}, {"superseded", true}}},
      {TunnelFailure{"config", "bad"},
       std::nullopt,
       false,
       {{"error", "bad"}, {"ok", false}, {"toast_key", "err_bad_config"}}},
      {TunnelFailure{"create", "Operation not permitted"},
       std::nullopt,
       true,
       {{"error", "Operation not permitted"}, {"ok", false}, {"toast_key", "err_no_permission_appimage"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_result(c.reply, c.proxy, c.appimage), c.result);
  }
}

}  // namespace
}  // namespace kuvocore

namespace kuvocore {
namespace {

TEST(ReportFailure, SpeaksOnlyWhenNoNewerOrderWaits) {
  auto record = std::make_shared<testing::RecordedEvents>();
  auto vpn = testing::make_vpn(std::make_unique<IdleTunnel>(), record);
  testing::CapturedStderr log;

  // The prefix and the description of the "config" stage go only into the shown text; the returned
  // failure keeps the bare stage and detail.
  const TunnelFailure failure = report_failure(*vpn, "Ошибка генерации конфига: ", "config", "нет поля");
  EXPECT_EQ(failure, (TunnelFailure{"config", "нет поля"}));
  const std::string shown = "❌ Ошибка генерации конфига: ошибка конфигурации: нет поля";
  EXPECT_EQ(record->taken(),
            (std::vector<json>{{{"event", "state"}, {"msg", shown}, {"state", "disconnected"}}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vpn] " + shown}));

  // A waiting order makes this failure outdated, so the second call still returns it but shows and
  // logs nothing. The counts below stay at the 1 left by the first call.
  vpn->state.queue.emplace_back();
  EXPECT_EQ(report_failure(*vpn, "", "create", "Operation not permitted"),
            (TunnelFailure{"create", "Operation not permitted"}));
  EXPECT_EQ(record->taken().size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace kuvocore

namespace kuvocore {
namespace {

// Keeps the orders it is given and answers each with the reply the test chose.
class RecordingTunnel final : public TunnelDriver {
 public:
  explicit RecordingTunnel(OrderReply reply) : reply_(std::move(reply)) {}
  OrderReply bring_up(VpnService&, const VpnOrder& order) override { return keep(order); }
  OrderReply reload(VpnService&, const VpnOrder& order) override { return keep(order); }
  void stop_run(VpnService&) override {}
  void cleanup_orphans(VpnService&) override {}

  std::vector<std::tuple<OrderKind, std::string, RoutePlan>> orders;

 private:
  // Both entry points end here, so the recorded kind comes from the order itself and does not tell
  // which of them was called.
  OrderReply keep(const VpnOrder& order) {
    orders.emplace_back(order.kind, order.link, order.plan);
    return reply_;
  }
  OrderReply reply_;
};

// The same link, mode and sites are given once as an object and once as an array, and must produce
// the same plan. The array, which ends in true, is expected to arrive as a Reload and the object
// as a Connect.
TEST(ConnectMethod, OrderCarriesKindLinkAndPlan) {
  const struct {
    std::string params;
    OrderReply reply;
    OrderKind kind;
    json result;
  } cases[] = {
      {R"({"link":"vless://k","mode":"selected","sites":["10.0.0.1","a.example"]})",
       OrderOk{},
       OrderKind::Connect,
       {{"foreign_proxy", ""}, {"ok", true}}},
      {R"(["vless://k","selected",[],["10.0.0.1","a.example"],true])",
       TunnelFailure{"config", "x"},
       OrderKind::Reload,
       {{"error", "x"}, {"ok", false}, {"toast_key", "err_bad_config"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto tunnel = std::make_unique<RecordingTunnel>(c.reply);
    // Taken before the pointer is moved away; it stays valid because the service inside `core`
    // keeps the tunnel alive.
    RecordingTunnel& seen = *tunnel;
    auto core = std::make_shared<CoreState>(
        testing::make_vpn(std::move(tunnel), std::make_shared<testing::RecordedEvents>()), nullptr);
    EXPECT_EQ(method_connect(Request{1, "connect", {c.params}}, core), c.result);
    ASSERT_EQ(seen.orders.size(), 1u);
    const auto& [kind, link, plan] = seen.orders.front();
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(link, "vless://k");
    EXPECT_TRUE(plan.selected);
    EXPECT_EQ(plan.ip_cidrs, std::vector<std::string>{"10.0.0.1/32"});
    EXPECT_EQ(plan.domains, std::vector<std::string>{"a.example"});
  }
}

}  // namespace
}  // namespace kuvocore
