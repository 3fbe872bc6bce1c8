/*
 * Turns polled traffic totals into usage reports and heartbeat answers into notices. Each
 * traffic_tick starts a heartbeat and asks the core for its totals; on_traffic_reply passes them
 * to count_traffic, which adds the growth to the unreported bytes, and launches a report when at
 * least one whole megabyte is waiting. The bytes leave the unreported count only after the server
 * has accepted the report, so a failed one loses nothing. The last totals, the unreported bytes
 * and the last restriction live in the controller's connection data.
 */
#include "src/core/connection/usage_report.h"

#include <limits>

#include "src/core/account/launch_request.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/connection/connection_data.h"
#include "src/core/log/client_log.h"

namespace kuvo_client {
namespace {

using UsageReply = AccountServer::Reply<void>;

struct RestrictionNotice {
  std::string_view word;
  std::string_view log;
  std::string_view toast_key;
};

constexpr RestrictionNotice kRestrictions[] = {
    {"quota", "ограничение: объём этого входа исчерпан, туннель остаётся", "err_quota_exhausted"},
    {"expired", "ограничение: подписка закончилась, туннель остаётся", "err_subscription_required"},
    {"device_limit", "ограничение: лимит устройств, туннель остаётся", "err_device_limit"},
};

// A member that is a whole number within 64 signed bits, else 0.
std::int64_t total(const nlohmann::json& result, const char* name) {
  const auto found = result.find(name);
  if (found == result.end()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  return 0;
}

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed.
std::int64_t saturated_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Here the direction is reversed: taking away a negative b can only overflow upwards.
std::int64_t saturated_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void on_usage_report_result(AppController& controller, std::int64_t megabytes, const UsageReply& reply) {
  if (!reply) return;  // carried into the next report
  auto& unreported = controller.connection.unreported;
  // Subtracts the reported megabytes instead of clearing the count, so the remainder and bytes
  // counted while the request ran stay: 2621440 unreported bytes with 2 MB reported leave 524288.
  unreported = std::max<std::int64_t>(0, unreported - megabytes * kMiB);
}

}  // namespace

std::int64_t count_traffic(ConnectionData& data, std::int64_t up, std::int64_t down) {
  // Either counter falling resets both baselines. After 500 up and 300 down, a poll of 100 and 50
  // counts as 150 bytes of growth, not as a negative amount.
  if (up < data.last_up || down < data.last_down) data.last_up = data.last_down = 0;
  const std::int64_t growth =
      saturated_sub(saturated_add(up, down), saturated_add(data.last_up, data.last_down));
  data.last_up = up;
  data.last_down = down;
  if (growth > 0) data.unreported = saturated_add(data.unreported, growth);
  // Division drops the part below a megabyte from the report only; it stays in unreported and adds
  // to later polls.
  return data.unreported >= kMiB ? data.unreported / kMiB : 0;
}

void start_traffic_polls(AppController& controller) {
  // The unreported bytes are left alone here, so a remainder from the previous connection is still
  // reported.
  controller.connection.last_up = 0;
  controller.connection.last_down = 0;
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  controller.traffic_timer->start_repeating(kTrafficEvery, [weak] {
    if (auto held = weak.lock()) traffic_tick(*held);
  });
}

void traffic_tick(AppController& controller) {
  // Copies taken at the tick travel with the requests, so a late reply is still reported under the
  // account that was polled, even if another one has logged in since.
  const std::string code = controller.account.code;
  const std::string device = controller.account.device_id;
  if (code.empty()) return;
  start_heartbeat(controller, code, device);
  if (const auto& server = controller.services.account_server; server && server->refresh_country_keys)
    server->refresh_country_keys(code, device, false);
  controller.link.send_core_request(
      "traffic", nullptr,
      [code, device](AppController& c, const nlohmann::json& result, const std::string& error) {
        on_traffic_reply(c, code, device, result, error);
      });
}

void on_traffic_reply(AppController& controller, const std::string& code, const std::string& device_id,
                      const nlohmann::json& result, const std::string& error) {
  // A failed or malformed reply returns before the baselines change, so the next good poll covers
  // the growth of both intervals.
  if (!error.empty() || !result.is_object()) return;
  const auto ok = result.find("ok");
  if (ok == result.end() || !ok->is_boolean() || !ok->get<bool>()) return;
  const std::int64_t megabytes =
      count_traffic(controller.connection, total(result, "up"), total(result, "down"));
  if (megabytes == 0) return;
  // The whole amount goes to one of the two counters, chosen by the location selected when the
  // reply arrives: 3 MB on a premium location is sent as normal 0, whitelist 3.
  const bool premium = controller.selected_location && controller.selected_location->is_premium;
  const std::int64_t normal = premium ? 0 : megabytes;
  const std::int64_t whitelist = premium ? megabytes : 0;
  launch_request<UsageReply>(
      controller,
      [code, device_id, normal, whitelist](const AccountServer& server) {
        return ask(server.report_usage, code, device_id, normal, whitelist);
      },
      [megabytes](AppController& c, UsageReply reply) { on_usage_report_result(c, megabytes, reply); });
}

void start_heartbeat(AppController& controller, const std::string& code, const std::string& device_id) {
  using HeartbeatReply = AccountServer::Reply<std::string>;
  launch_request<HeartbeatReply>(
      controller,
      [code, device_id](const AccountServer& server) { return ask(server.heartbeat, code, device_id); },
      [](AppController& c, HeartbeatReply reply) { on_heartbeat_result(c, reply); });
}

void on_heartbeat_result(AppController& controller, const AccountServer::Reply<std::string>& reply) {
  // A failed heartbeat leaves the last restriction as it was, so it neither lifts nor repeats a
  // notice.
  if (reply) apply_restriction(controller, *reply);
}

void apply_restriction(AppController& controller, std::string_view word) {
  auto& last = controller.connection.last_restriction;
  if (word == last) return;
  // Words without a row in kRestrictions are remembered too, though they announce nothing. That
  // lets a restriction be announced again after it was lifted: "quota", "quota", "", "quota" gives
  // two toasts.
  last = std::string(word);
  for (const RestrictionNotice& notice : kRestrictions) {
    if (notice.word != word) continue;
    log_line(kClientPrefix, notice.log);
    show_toast(controller, notice.toast_key);
  }
}

}  // namespace kuvo_client
