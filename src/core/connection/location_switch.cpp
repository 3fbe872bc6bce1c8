/*
 * Turns a changed selection into a reconnect shown as "switching", and undoes the selection if
 * that reconnect fails. switch_location hands connect_country a callback that carries the previous
 * location and the new id; on_switch_outcome ends the "switching" word first and then, on an
 * error, puts the choice back in memory and in the account file.
 */
#include "src/core/connection/location_switch.h"

#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/connection/connect_flow.h"
#include "src/core/connection/service_events.h"
#include "src/core/locations/location_flow.h"
#include "src/core/records/account.h"

namespace kuvo_client {
namespace {

void on_switch_outcome(AppController& controller, const std::optional<Country>& previous, std::int64_t new_id,
                       const ConnectOutcome& outcome) {
  if (outcome.superseded) return;
  finish_switching(controller);
  if (outcome.error_key.empty() && outcome.error_text.empty()) return;
  // Only the failed location is rolled back: if the selection has moved on to a third id
  // meanwhile, that newer choice stays.
  const bool restore = previous && controller.selected_location && controller.selected_location->id == new_id;
  if (restore) {
    controller.selected_location = previous;
    controller.account.selected_country = previous;
    (void)write_account_file(controller.account);
  }
  if (!outcome.error_key.empty())
    show_toast(controller, outcome.error_key);
  else
    show_toast_text(controller, outcome.error_text, true);
  if (restore) {
    refresh_selected_server_id(controller);
    refresh_country_model(controller);
  }
}

}  // namespace

void switch_location(AppController& controller, const std::optional<Country>& previous) {
  if (!controller.selected_location) return;
  const std::int64_t new_id = controller.selected_location->id;
  if (previous && previous->id == new_id) return;
  if (!controller.tunnel_wanted && !controller.link.tunnel_up) return;
  // finish_switching measures the minimum display time from this moment.
  controller.connection.switch_start = controller.services.clock.monotonic_now();
  set_connection_state(controller, "switching");
  connect_country(controller, new_id, true,
                  [previous, new_id](AppController& c, const ConnectOutcome& outcome) {
                    on_switch_outcome(c, previous, new_id, outcome);
                  });
}

}  // namespace kuvo_client
