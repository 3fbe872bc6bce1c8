/*
 * Checks what a connect reports back, as the JSON answer and as the event and log line of a
 * failure. The first test turns each kind of OrderReply into its answer with connect_result. The
 * second calls report_failure on an idle tunnel and reads the recorded events and the captured
 * stderr, first with an empty queue and then with an order waiting in it.
 */
#include "core/src/connect/connect_method.h"

#include <gtest/gtest.h>

#include "core/src/connect/report_failure.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using json = nlohmann::json;

// Whole objects are compared, so an extra key fails too. An absent proxy is answered as an empty
// foreign_proxy, and a superseded order carries neither error nor toast_key.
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

  // The returned failure keeps the bare stage and detail; the prefix and the stage's wording go
  // only into the shown message.
  const TunnelFailure failure = report_failure(*vpn, "Ошибка генерации конфига: ", "config", "нет поля");
  EXPECT_EQ(failure, (TunnelFailure{"config", "нет поля"}));
  const std::string shown = "❌ Ошибка генерации конфига: ошибка конфигурации: нет поля";
  EXPECT_EQ(record->taken(),
            (std::vector<json>{{{"event", "state"}, {"msg", shown}, {"state", "disconnected"}}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vpn] " + shown}));

  vpn->state.queue.emplace_back();
  EXPECT_EQ(report_failure(*vpn, "", "create", "Operation not permitted"),
            (TunnelFailure{"create", "Operation not permitted"}));
  // Both counts still include the first call's event and line, so 1 means that the second call
  // added nothing.
  EXPECT_EQ(record->taken().size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace kuvocore
