/*
 * Keeps the native window's pixel size and the content's `ui_scale` in step. Fitting goes from a
 * scale to a size, while sync_scale_to_size goes back from the actual size to a scale and
 * remembers it as the user's. An edge drag lives in `window_control.drag` and is advanced by a
 * polling timer until the button is up, then ends in that same sync. Closing and quitting to the
 * tray share one hidden mode, whose slow tick notices the window's return. The stretch test drives
 * the same sizing calls from its own timer.
 */
#include "src/core/window/window_control.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/locations/location_flow.h"
#include "src/core/log/client_log.h"
#include "src/core/routing/app_scans.h"
#include "src/core/subscription/subscription_flow.h"

namespace kuvo_client {
namespace {

using std::chrono::milliseconds;

// May be null, so callers check it before use.
DesktopScreen* desktop(const AppController& controller) { return controller.services.desktop_screen; }

// No screen and no answer look the same to callers: nullopt.
std::optional<PointerState> query_pointer(const AppController& controller) {
  return desktop(controller) ? desktop(controller)->query_pointer() : std::nullopt;
}

double ui_scale_of(MainWindow& window) { return window.app_state().ui_scale(); }

// The timer is made on first use and then kept in its slot for later starts.
Timer& timer(AppController& controller, std::unique_ptr<Timer>& slot) {
  if (!slot) slot = controller.services.timers.make_timer();
  return *slot;
}

// Runs `body` with the controller on the timer, unless the controller is gone.
void start(Timer& timer, milliseconds after, bool repeating, void (*body)(AppController&)) {
  // Held weakly because the controller owns its timers: a strong pointer in the callback would let
  // it keep itself alive. The lock keeps it alive while `body` runs.
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  auto fire = [weak, body] {
    if (auto held = weak.lock()) body(*held);
  };
  if (repeating)
    timer.start_repeating(after, fire);
  else
    timer.start_single(after, fire);
}

// Postpones `body` until the current callback has returned to the loop. Title drags and ended
// resizes share this one timer.
void on_next_turn(AppController& controller, std::function<void(AppController&)> body) {
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  timer(controller, controller.window_control.next_turn_timer).start_single(milliseconds(0), [weak, body] {
    if (auto held = weak.lock()) body(*held);
  });
}

// Accepts the whole text or nothing: "+16" gives 16, while "-1", "16ms", an empty text and a value
// above `max` give nullopt.
std::optional<std::uint64_t> unsigned_switch(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::uint64_t switch_or(const char* name, std::uint64_t fallback, std::uint64_t max) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  return unsigned_switch(value, max).value_or(fallback);
}

}  // namespace

// Changes the content's scale alone; the window's pixel size has to be requested separately.
void set_ui_scale(AppController& controller, double scale) {
  if (auto window = controller.main_window.upgrade())
    window->app_state().write_ui_scale(static_cast<float>(scale));
}

void fit_window(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  const auto usable = controller.services.usable_screen_size ? controller.services.usable_screen_size()
                                                             : std::optional<QSize>();
  const double scale = fit_scale(usable, controller.window_control.user_scale);
  // Must come before place_window, which works out the window's size from the stored scale.
  set_ui_scale(controller, scale);
  window->native_window().request_inner_size(size_for_scale(scale));
  place_window(controller);
}

void place_window(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  NativeWindow& native = window->native_window();
  // Taken from the scale and not from the native window, which may not have applied the latest
  // size request yet.
  QSize size = size_for_scale(ui_scale_of(*window));
  // A scale near zero gives no usable size, so the window's own is used.
  if (size.width() < 2 || size.height() < 2) size = native.outer_size();
  // With no screen to ask, the area equals the window and the position comes out as (0, 0).
  QRect area(QPoint(0, 0), size);
  if (DesktopScreen* screen = desktop(controller)) {
    if (auto work = screen->work_area())
      area = *work;
    else if (auto whole = screen->screen_size())
      area = QRect(QPoint(0, 0), *whole);
  }
  const QPoint position = centred_position(area, size);
  native.set_outer_position(position);
  // On X11 the window is also moved directly through the X server, to the same position.
  if (const auto id = native.x11_window_id(); id && desktop(controller))
    desktop(controller)->move_window(*id, position);
}

void sync_scale_to_size(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  NativeWindow& native = window->native_window();
  const QSize inner = native.inner_size();
  // A window without an area has no scale to derive.
  if (inner.width() == 0 || inner.height() == 0) return;
  const double current = ui_scale_of(*window);
  // The smaller ratio wins, so the content fits both ways: 800 × 900 gives min(1.238, 1.012), and
  // the window becomes 654 × 900.
  const double scale = clamp_scale(std::min(inner.width() / kBaseWidth, inner.height() / kBaseHeight));
  const QSize size = size_for_scale(scale);
  // Stops once size and scale agree, so repeated calls settle. The tolerance absorbs the rounding
  // of the scale to float.
  if (inner == size && std::abs(current - scale) < 0.0005) return;
  // From here on fit_window uses this scale instead of its share of the screen.
  controller.window_control.user_scale = scale;
  set_ui_scale(controller, scale);
  set_window_geometry(controller, QRect(native.outer_position(), size));
}

void set_window_geometry(AppController& controller, QRect geometry) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  window->native_window().request_inner_size(geometry.size());
  window->native_window().set_outer_position(geometry.topLeft());
}

void begin_edge_resize(AppController& controller, const std::string& edge) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  // Without a pointer position there is nothing to measure the drag from, so none begins.
  const auto pointer = query_pointer(controller);
  if (!pointer) return;
  NativeWindow& native = window->native_window();
  // Each tick measures from this snapshot and not from the previous tick, so rounding does not add
  // up during the drag.
  controller.window_control.drag =
      ResizeDrag{edge, {pointer->position, native.inner_size(), native.outer_position()}};
  start(timer(controller, controller.window_control.resize_timer), kResizeTick, true, resize_tick);
}

// Restarts polling for a drag whose timer is not running; a running timer is left alone.
void continue_edge_resize(AppController& controller) {
  auto& state = controller.window_control;
  if (state.drag && !(state.resize_timer && state.resize_timer->active()))
    start(timer(controller, state.resize_timer), kResizeTick, true, resize_tick);
}

void end_edge_resize(AppController& controller) {
  auto& state = controller.window_control;
  if (!state.drag) return;
  // Cleared first, so a tick that still arrives finds no drag and stops its timer.
  state.drag.reset();
  if (state.resize_timer) state.resize_timer->stop();
  on_next_turn(controller, sync_scale_to_size);
}

void resize_tick(AppController& controller) {
  auto& state = controller.window_control;
  auto window = controller.main_window.upgrade();
  if (!state.drag || !window) {
    if (state.resize_timer) state.resize_timer->stop();
    return;
  }
  const auto pointer = query_pointer(controller);
  // A missed answer skips this tick; the drag goes on with the next one.
  if (!pointer) return;
  NativeWindow& native = window->native_window();
  if (pointer->button1) {
    const auto usable = controller.services.usable_screen_size ? controller.services.usable_screen_size()
                                                               : std::optional<QSize>();
    const QRect geometry =
        edge_resize_geometry(state.drag->edge, state.drag->start, pointer->position, max_fit_scale(usable));
    // The position follows from the start and the size, so an unchanged size means there is
    // nothing to move.
    if (geometry.size() != native.inner_size()) set_window_geometry(controller, geometry);
    return;
  }
  state.resize_timer->stop();
  // The button is up, so the drag is over before the final size is settled.
  state.drag.reset();
  sync_scale_to_size(controller);
  // The floor keeps the divisions below away from zero.
  const double scale = std::max(ui_scale_of(*window), 0.01);
  // Asked again, because the sync may have taken time and changed the window.
  const auto now = query_pointer(controller);
  // Root pixels become the window's logical ones: pointer (900, 500), window at (300, 200) and
  // scale 1.5 give (400, 200). Without an answer the window's centre is used.
  const QPointF at = now ? QPointF(now->position - native.outer_position()) / scale
                         : QPointF(native.inner_size().width(), native.inner_size().height()) / (2 * scale);
  native.send_pointer_released(at);
}

void drag_by_title(AppController& controller, double x, double y, double press_x, double press_y) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  const auto pointer = query_pointer(controller);
  if (!pointer) return;
  if (pointer->button1) {
    const double scale = ui_scale_of(*window);
    // Keeps the pressed point under the pointer: pointer (500, 300), press (100, 20) and scale 1.5
    // put the corner at (350, 270).
    window->native_window().set_outer_position(
        QPoint(pointer->position.x() - static_cast<int>(std::lround(press_x * scale)),
               pointer->position.y() - static_cast<int>(std::lround(press_y * scale))));
    return;
  }
  const QPointF at(x, y);
  // The button is already up, so the window is sent the release it may have missed. It is looked
  // up again because it may be gone by the next turn.
  on_next_turn(controller, [at](AppController& c) {
    if (auto shown = c.main_window.upgrade()) shown->native_window().send_pointer_released(at);
  });
}

void request_close(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (window) window->native_window().minimise();
  controller.window_hidden = true;
  enter_hidden_mode(controller);
}

// Really quits when no tray is running; with one, the window is hidden and the client goes on.
void quit_app(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  if (!controller.tray_running) {
    quit_application();
    return;
  }
  window->native_window().hide();
  controller.window_hidden = true;
  enter_hidden_mode(controller);
}

// Swaps the screen watch for the slow hidden tick and starts releasing the app cache.
void enter_hidden_mode(AppController& controller) {
  controller.screen_watch_timer->stop();
  start_app_cache_release(controller);
  start(*controller.hidden_mode_timer, kHiddenWindowTick, true, hidden_window_tick);
}

void hidden_window_tick(AppController& controller) {
  auto window = controller.main_window.upgrade();
  bool hidden = false;
  // Both states count, since request_close minimises and quit_app hides.
  if (window) hidden = window->native_window().is_minimised() || !window->native_window().is_visible();
  if (hidden || controller.quitting) return;
  restart_screen_watch(controller);
  // Without an account code there is no subscription or server list to refresh.
  if (!controller.account.code.empty()) {
    refresh_subscription(controller);
    load_servers(controller);
  }
}

void stretch_test(AppController& controller, std::string_view seconds) {
  const auto length = unsigned_switch(seconds, std::numeric_limits<std::uint64_t>::max());
  if (!length) return;
  StretchTest test;
  test.began = controller.services.clock.monotonic_now();
  test.seconds = *length;
  test.step_ms = switch_or("KUVO_STRESS_STEP_MS", 16, std::numeric_limits<std::uint64_t>::max());
  // The limit makes the cast lossless; a larger value falls back to 30.
  test.settle = static_cast<std::uint32_t>(
      switch_or("KUVO_STRESS_SETTLE", 30, std::numeric_limits<std::uint32_t>::max()));
  const auto period = milliseconds(test.step_ms);
  controller.window_control.stretch = test;
  start(*controller.stretch_timer, period, true, stretch_test_tick);
}

void stretch_test_tick(AppController& controller) {
  auto window = controller.main_window.upgrade();
  auto& test = controller.window_control.stretch;
  if (!window || !test) return;
  // The corner is taken on the first tick and reused for each step.
  if (!test->position) test->position = window->native_window().outer_position();
  const auto elapsed = controller.services.clock.monotonic_now() - test->began;
  // Whole seconds, rounded down: a length of 5 ends on the first tick at or after 5 s, and 0 ends
  // on the first tick with no steps.
  if (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) >=
      test->seconds) {
    controller.stretch_timer->stop();
    log_line(kClientPrefix, fmt::format(fmt::runtime(kStretchDoneLog), test->steps));
    controller.services.loop.quit();
    return;
  }
  const std::uint64_t n = ++test->steps;
  double scale = 0;
  // Short steps sweep up and down over 140 steps: n = 35 gives 1.3, 70 gives 2.0, 105 gives 1.3
  // and 140 is back at 0.6. Longer steps climb from 0.8 and stay at 1.1 from the fourth on.
  if (test->step_ms <= 199) {
    double e = static_cast<double>(n % 140) / 70;
    if (e > 1) e = 2 - e;
    scale = 0.6 + 1.4 * e;
  } else {
    scale = std::min(0.7 + 0.1 * static_cast<double>(n), 1.1);
  }
  set_window_geometry(controller, QRect(*test->position, size_for_scale(scale)));
  // Between these syncs just the native size changes; `ui_scale` catches up every `settle` steps,
  // or not at all when it is 0.
  if (test->settle != 0 && n % test->settle == 0) sync_scale_to_size(controller);
}

}  // namespace kuvo_client
