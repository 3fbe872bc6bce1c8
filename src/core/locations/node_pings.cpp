/*
 * Turns stored keys into probe targets, sends them to the service in one request and files the
 * answer under location ids. The answer holds bare values, so `ids` grows in step with `targets`
 * and travels in the callback to pair them by position. The window's pinging flag is raised before
 * the request and lowered by the answer handler, which keeps rounds from overlapping.
 */
#include "src/core/locations/node_pings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/core/app/app_controller.h"
#include "src/core/locations/location_flow.h"
#include "src/core/locations/ping_targets.h"
#include "src/core/log/client_log.h"

namespace kuvo_client {

void ping_servers(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window || window->app_state().pinging()) return;
  const auto& server = controller.services.account_server;
  const std::map<std::string, std::string> keys = server && server->opened_country_keys
                                                      ? server->opened_country_keys()
                                                      : std::map<std::string, std::string>{};
  std::vector<std::string> targets;
  std::vector<std::int64_t> ids;
  for (const CountryDto& entry : controller.locations) {
    const auto key = keys.find(std::to_string(entry.country.id));
    if (key == keys.end()) continue;
    auto target = ping_target(key->second);
    // A location without a target must add to neither vector, or later values would land on the
    // wrong ids.
    if (!target) continue;
    targets.push_back(std::move(*target));
    ids.push_back(entry.country.id);
  }
  if (targets.empty()) {
    log_line(kClientPrefix, "пинг: ключей нод нет — мерить нечего");
    return;
  }
  // Raised only once there is something to send: the early return above has no answer that would
  // lower it again.
  window->app_state().write_pinging(true);
  controller.link.send_core_request(
      "ping_nodes", {{"targets", targets}},
      [ids](AppController& c, const nlohmann::json& result, const std::string& error) {
        on_ping_result(c, ids, result, error);
      });
}

void on_ping_result(AppController& controller, const std::vector<std::int64_t>& ids,
                    const nlohmann::json& result, const std::string& error) {
  // Padded to at least `ids.size()`, so `values[i]` below stays in range even on an error, when
  // each location gets -1.
  const std::vector<std::int64_t> values = ping_values(result, error, ids.size());
  log_line(kClientPrefix, fmt::format("пинг: [{}]", fmt::join(values, ", ")));
  controller.pings.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) controller.pings[ids[i]] = values[i];
  if (auto window = controller.main_window.upgrade()) window->app_state().write_pinging(false);
  refresh_server_lists(controller);
}

}  // namespace kuvo_client
