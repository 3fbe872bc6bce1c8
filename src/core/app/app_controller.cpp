/*
 * Sets up the controller's state: timers come from the given services, and the service link gets
 * its callbacks. Nothing is started on the link or on a timer here.
 */
#include "src/core/app/app_controller.h"

namespace kuvo_client {

// Members are initialised in the order the header declares them. `services` must stay the first,
// because the timers, the link and the connection data read it, and `services_in` has been moved
// from by then.
AppController::AppController(ControllerServices services_in, const std::shared_ptr<MainWindow>& window)
    : services(std::move(services_in)),
      main_window(window),
      screen_watch_timer(services.timers.make_timer()),
      app_cache_release_timer(services.timers.make_timer()),
      hidden_mode_timer(services.timers.make_timer()),
      heap_trim_timer(services.timers.make_timer()),
      toast_timer(services.timers.make_timer()),
      stretch_timer(services.timers.make_timer()),
      link({.loop = services.loop,
            .timers = services.timers,
            .clock = services.clock,
            .poll_clock = services.poll_clock,
            .program = services.core_program,
            .deliver = deliver_core_message,
            .drain = drain_core_failures}),
      update_timer(services.timers.make_timer()),
      refresh_timer(services.timers.make_timer()),
      traffic_timer(services.timers.make_timer()),
      connect_deadline_timer(services.timers.make_timer()),
      dashboard_pending_timer(services.timers.make_timer()),
      connection(services.timers) {
  // The screen callback may be unset; `screen_key` then stays empty.
  if (services.usable_screen_size) screen_key = services.usable_screen_size();
}

// The vector owns the timer through a pointer, so the returned reference stays valid when later
// calls make the vector grow.
Timer& AppController::one_off_timer() {
  one_off_timers.push_back(services.timers.make_timer());
  return *one_off_timers.back();
}

}  // namespace kuvo_client
