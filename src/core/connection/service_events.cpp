/*
 * Keeps state_word, connect_active and tunnel_wanted in step with the tunnel events and starts
 * reconnects when one is needed. Events pass through on_state_event to apply_core_state, which
 * changes the word and publishes it to the window and the tray. A pending "switching" word
 * outlasts connecting and connected events until finish_switching replaces it. Timer callbacks
 * hold the controller weakly, so one that fires after it is gone does nothing.
 */
#include "src/core/connection/service_events.h"

#include <string>

#include "src/core/app/app_controller.h"
#include "src/core/app/connection_state.h"
#include "src/core/app/pending_steps.h"
#include "src/core/connection/connect_flow.h"
#include "src/core/log/client_log.h"
#include "src/core/subscription/subscription_flow.h"

namespace kuvo_client {
namespace {

constexpr std::string_view kKeyJustRefreshed = "нода не приняла ключ — свежий брали только что, жду";
constexpr std::string_view kKeyRefreshing = "нода не приняла ключ — беру свежий и подменяю на живом туннеле";

void ignore_outcome(AppController&, const ConnectOutcome&) {}

}  // namespace

void refresh_connection_state(AppController& controller) {
  apply_state_word(controller, controller.state_word);
  // The tray mark stays on during "switching", so a move between locations does not look like a
  // lost connection.
  if (controller.tray_running)
    pending::refresh_tray(controller, controller.language,
                          controller.state_word == "connected" || controller.state_word == "switching");
}

void set_connection_state(AppController& controller, std::string_view word) {
  controller.state_word = std::string(word);
  refresh_connection_state(controller);
}

void on_state_event(AppController& controller, std::string_view word) {
  controller.link.tunnel_up = word == "connected";
  apply_core_state(controller, word);
}

void apply_core_state(AppController& controller, std::string_view word) {
  // A move passes through "connecting" and "connected" itself; showing those words would end
  // "switching" early.
  const bool switching = controller.state_word == "switching";
  if (word == "connecting") {
    if (!switching) controller.state_word = "connecting";
    return refresh_connection_state(controller);
  }
  if (word == "connected") {
    controller.connect_active = true;
    controller.tunnel_wanted = true;
    if (!switching) controller.state_word = "connected";
    reset_api_agent(controller);
    return refresh_connection_state(controller);
  }
  // Whatever word is neither "connecting" nor "connected" lands here and counts as a disconnect,
  // even in the middle of a switch.
  controller.connect_active = false;
  controller.state_word = "disconnected";
  controller.problem_key.clear();
  controller.problem_who.clear();
  refresh_problem_text(controller);
  controller.tunnel_wanted = false;
  // Ends the repeating polls that start_traffic_polls began.
  controller.traffic_timer->stop();
  reset_api_agent(controller);
  refresh_connection_state(controller);
}

void on_need_restart(AppController& controller) { restart_reapply_timer(controller); }

void restart_reapply_timer(AppController& controller) {
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  controller.connection.reapply_timer->start_single(kReapplyAfter, [weak] {
    if (auto held = weak.lock()) on_reapply_timer(*held);
  });
}

void on_reapply_timer(AppController& controller) {
  // Checked when the timer fires, since the user may have disconnected or quit during the delay.
  if (!controller.tunnel_wanted || controller.quitting || !controller.selected_location) return;
  connect_country(controller, controller.selected_location->id, true, ignore_outcome);
}

void on_key_rejected(AppController& controller) {
  if (!controller.tunnel_wanted || controller.quitting || !controller.link.tunnel_up) return;
  const auto now = controller.services.clock.monotonic_now();
  auto& last = controller.connection.last_key_refresh;
  // With a refresh at second 100, a rejection at 115 is only logged and one at 120 goes through. A
  // logged one does not move the stamp, so steady rejections cannot postpone the next refresh.
  if (last && now - *last < kKeyRefreshEvery) return log_line(kClientPrefix, kKeyJustRefreshed);
  last = now;
  if (!controller.selected_location) return;
  log_line(kClientPrefix, kKeyRefreshing);
  connect_country(controller, controller.selected_location->id, true, ignore_outcome);
}

void finish_switching(AppController& controller) {
  if (controller.state_word != "switching") return;
  auto& start = controller.connection.switch_start;
  if (start) {
    const auto elapsed = controller.services.clock.monotonic_now() - *start;
    if (elapsed < kSwitchShownFor) {
      // Rounded up so that the timer does not fire before the time is over: 300.4 ms elapsed
      // leaves 599.6 ms, which becomes 600.
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kSwitchShownFor - elapsed);
      std::weak_ptr<AppController> weak = AppControllerSlot::get();
      controller.connection.switch_timer->start_single(rest, [weak] {
        auto held = weak.lock();
        if (!held) return;
        // With the start cleared, the second call skips the wait and settles the word.
        held->connection.switch_start.reset();
        finish_switching(*held);
      });
      return;
    }
  }
  start.reset();
  // The final word comes from the tunnel's state now, not from the outcome of the connect.
  controller.connect_active = controller.link.tunnel_up;
  set_connection_state(controller, controller.link.tunnel_up ? "connected" : "disconnected");
}

}  // namespace kuvo_client
