// The controller's side of the service link: messages posted by the readers, deferred
// failures, the shutdown and the tray's quit.
#include <type_traits>

#include "src/core/app/app_controller.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/tunnel_problem.h"
#include "src/core/connection/service_events.h"

namespace kuvo_client {

// Without a controller in the slot the message is dropped, as can happen when it was posted before
// the controller went away.
void deliver_core_message(std::uint64_t generation, CoreMessage message) {
  if (auto controller = AppControllerSlot::get())
    handle_core_message(*controller, generation, std::move(message));
}

// Each failure reaches its completion as a null result with an error text, the same form that a
// service exit uses.
void drain_core_failures() {
  auto controller = AppControllerSlot::get();
  if (!controller) return;
  // Taken out first: a completion may queue a new failure.
  for (auto& failure : controller->link.take_deferred_failures())
    failure.completion(*controller, nullptr, failure.error);
}

namespace {

// Completes the requests the ended service left open, then shows the disconnected state, and
// restarts the service last, so the old requests are settled before a new one begins.
void on_core_exit(AppController& controller) {
  // `shutdown_core` sets this flag before it stops the link, so an exit during a quit neither
  // fails requests nor restarts the service.
  if (controller.quitting) return;
  auto failed = controller.link.on_unexpected_exit();
  if (!failed) return;
  for (auto& done : *failed) done(controller, nullptr, std::string(kCoreStopped));
  apply_core_state(controller, "disconnected");
  controller.link.restart_after_exit();
}

}  // namespace

void handle_core_message(AppController& controller, std::uint64_t generation, CoreMessage message) {
  // A message still queued from an earlier run of the service would otherwise act on the present
  // one; a late exit, for example, would fail the new requests and cause another restart.
  if (!controller.link.is_current(generation)) return;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, CoreReply>) {
          // Taking the entry out means a completion runs at most once per request; a reply with no
          // pending entry is ignored.
          if (auto done = controller.link.take_pending(m.id)) done(controller, m.result, m.error);
        } else if constexpr (std::is_same_v<M, CoreExited>) {
          on_core_exit(controller);
        } else if constexpr (std::is_same_v<M, CoreStateEvent>) {
          on_state_event(controller, m.state);
        } else if constexpr (std::is_same_v<M, CoreProblemEvent>) {
          on_problem_event(controller, m.key, m.who);
        } else if constexpr (std::is_same_v<M, CoreNeedRestart>) {
          on_need_restart(controller);
        } else if constexpr (std::is_same_v<M, CoreKeyRejected>) {
          on_key_rejected(controller);
        }
      },
      message);
}

// Ends the service and, when there is an account, tells the server that the device went offline.
void shutdown_core(AppController& controller) {
  if (controller.shutdown_done) return;
  // Set before any other step, so a second call, even one made from within this one, returns at
  // once.
  controller.shutdown_done = true;
  ++controller.connect_counter;
  controller.tunnel_wanted = false;
  controller.quitting = true;
  for (Timer* timer : {controller.screen_watch_timer.get(), controller.app_cache_release_timer.get(),
                       controller.hidden_mode_timer.get(), controller.update_timer.get(),
                       controller.refresh_timer.get(), controller.traffic_timer.get()})
    timer->stop();
  const std::string code = controller.account.code;
  const std::string device_id = controller.account.device_id;
  controller.link.stop();
  // Without an account code there is nobody to report as offline. The message goes out only after
  // the link was stopped.
  if (!code.empty()) pending::send_offline_heartbeat(controller.services.account_server, code, device_id);
}

// The loop is told to quit after the shutdown has run. A repeated call skips the shutdown and just
// asks the loop to quit again; without a controller nothing happens.
void quit_application() {
  if (auto controller = AppControllerSlot::get()) {
    shutdown_core(*controller);
    controller->services.loop.quit();
  }
}

}  // namespace kuvo_client
