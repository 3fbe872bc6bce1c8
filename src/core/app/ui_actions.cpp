/*
 * Carries controller state into the window and handles the requests that come back from the tray.
 * Window operations upgrade the main_window handle first and skip the window when that fails.
 * Timer callbacks hold weak references or look the controller up again, so they may fire late.
 * Tray requests are posted to the UI loop, where the handlers fetch the controller from its slot
 * and choose between connecting, disconnecting and showing the window.
 */
#include "src/core/app/ui_actions.h"

#include <array>

#include "src/core/account/account_flows.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/connection_state.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/qt_text.h"
#include "src/core/locations/location_flow.h"
#include "src/core/routing/routing_page.h"
#include "src/core/subscription/subscription_flow.h"
#include "src/i18n/fonts.h"
#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

// Sizes the order array in language_choices, so a language with an index of 22 or more would be
// missing from the choices unless it is the current one.
constexpr unsigned kLanguageCount = 22;

}  // namespace

void navigate(AppController& controller, std::string_view page) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  // Leaving the routing page closes its add-rule part. The check has to come before the write
  // below, which replaces the old tab name.
  if (window->app_state().current_tab() == "routing" && page != "routing")
    set_add_rule_open(controller, false);
  window->app_state().write_current_tab(qt_text(page));
}

void enter_workspace(AppController& controller) {
  controller.in_sign_up = false;
  set_in_workspace(controller, true);
  set_screen(controller, "workspace");
  navigate(controller, "dashboard");
  refresh_country_model(controller);
  load_servers(controller);
  // The state is taken from the link and not assumed to be disconnected, so a tunnel that is
  // already up shows as connected on entry.
  controller.connect_active = controller.link.tunnel_up;
  apply_state_word(controller, controller.link.tunnel_up ? "connected" : "disconnected");
  refresh_subscription(controller);
}

void set_screen(AppController& controller, std::string_view word) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  // "signup-cancel" is a request, not a screen name. It leads to billing when the settings have
  // loaded and payment is enabled for the country, and otherwise to the welcome screen.
  if (word == "signup-cancel")
    word = controller.settings_loaded && controller.payment_country_enabled ? "billing" : "welcome";
  window->app_state().write_screen(qt_text(word));
}

void set_in_workspace(AppController& controller, bool value) {
  if (auto window = controller.main_window.upgrade()) window->app_state().write_in_workspace(value);
}

bool is_error_key(std::string_view key) { return key.size() > 3 && key.starts_with("err_"); }

void show_toast(AppController& controller, std::string_view key) {
  show_toast_text(controller, std::string(kuvo::i18n::translate(controller.language, key)),
                  is_error_key(key));
}

void show_toast_text(AppController& controller, const std::string& text, bool is_error) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  AppState& state = window->app_state();
  state.write_toast_text(qt_text(text));
  state.write_toast_is_error(is_error);
  state.write_toast_visible(true);
  const MainWindowHandle handle = controller.main_window;
  // The closure holds a window handle, not the controller, and checks the slot first, so firing
  // after the controller has gone leaves the window untouched.
  controller.toast_timer->start_single(is_error ? kErrorToastShown : kToastShown, [handle] {
    if (!AppControllerSlot::get()) return;
    if (auto shown = handle.upgrade()) shown->app_state().write_toast_visible(false);
  });
}

std::string_view font_for_language(unsigned index) { return kuvo::i18n::font_for_language(index); }

// The current language leads and is skipped in the rest, so no index appears twice. With 5 current
// the list is 5, 1, 0, 2, 3, 4, 6 and so on up to 21.
QList<int> language_choices(unsigned current) {
  QList<int> choices{static_cast<int>(current)};
  std::array<unsigned, kLanguageCount> order{};
  order[0] = 1;
  order[1] = 0;
  for (unsigned i = 2; i < kLanguageCount; ++i) order[i] = i;
  for (const unsigned index : order)
    if (index != current) choices.push_back(static_cast<int>(index));
  return choices;
}

void show_language(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  const unsigned index = controller.language;
  const std::string_view code = kuvo::i18n::language_code(index);
  window->ui_text().write_language(static_cast<int>(index));
  window->ui_text().write_font_family(qt_text(font_for_language(index)));
  window->ui_text().write_right_to_left(code == "ar" || code == "ur");
  window->app_state().write_language_choices(language_choices(index));
}

// The controller's language is set before the refreshes because they rebuild translated text from
// it. A failed save is ignored, and the new language still applies to this run. For the tray,
// "switching" counts as connected.
void change_language(AppController& controller, unsigned index) {
  controller.language = index;
  controller.account.language = std::string(kuvo::i18n::language_code(index));
  (void)write_account_file(controller.account);
  show_language(controller);
  refresh_subscription_lines(controller);
  refresh_country_model(controller);
  refresh_server_lists(controller);
  pending::refresh_rule_rows(controller);
  refresh_problem_text(controller);
  if (controller.tray_running)
    pending::refresh_tray(controller, index,
                          controller.state_word == "connected" || controller.state_word == "switching");
}

void start_screen_watch(AppController& controller) {
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  controller.screen_watch_timer->start_repeating(kScreenWatchEvery, [weak] {
    if (auto held = weak.lock()) screen_watch_tick(*held);
  });
}

// Ends the hidden state: the flag is cleared and two timers, the cache release and the hidden
// mode, are stopped before they can act on a window that is visible again.
void restart_screen_watch(AppController& controller) {
  controller.window_hidden = false;
  controller.app_cache_release_timer->stop();
  controller.hidden_mode_timer->stop();
  start_screen_watch(controller);
}

void screen_watch_tick(AppController& controller) {
  const auto size = controller.services.usable_screen_size ? controller.services.usable_screen_size()
                                                           : std::optional<QSize>();
  if (size == controller.screen_key) return;
  // The size is stored even while the window is hidden, and fitting is then skipped;
  // bring_to_front does the fitting when the window returns. Without a size provider the value is
  // empty, which equals an empty key and ends the tick above.
  controller.screen_key = size;
  if (!controller.window_hidden) pending::fit_window(controller);
}

void bring_to_front(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  if (controller.services.window_host) (void)controller.services.window_host->show_main_window(*window);
  // Recording the size before fitting keeps the next watch tick from fitting again for the same
  // screen.
  if (controller.services.usable_screen_size)
    controller.screen_key = controller.services.usable_screen_size();
  pending::fit_window(controller);
  window->native_window().focus();
  restart_screen_watch(controller);
  // Refreshes at once, since the periodic refresh skips its ticks while the window is hidden and
  // the data shown may be old.
  if (!controller.account.code.empty()) {
    refresh_subscription(controller);
    load_servers(controller);
  }
}

void on_tray_toggle() {
  auto controller = AppControllerSlot::get();
  if (!controller) return;
  // A tunnel that is wanted but not yet up also counts, so the entry can cancel an attempt in
  // progress. Without an account code or a location there is nothing to connect with, so the
  // window is shown instead.
  if (controller->tunnel_wanted || controller->link.tunnel_up)
    pending::disconnect_tunnel(*controller);
  else if (controller->account.code.empty() || !controller->selected_location)
    bring_to_front(*controller);
  else
    pending::connect_selected(*controller);
}

void on_show_request() {
  if (auto controller = AppControllerSlot::get()) bring_to_front(*controller);
}

// The posted functions carry no controller pointer; the lookup happens when the loop runs them, so
// a controller that has gone by then is simply not found.
void post_tray_toggle(UiLoop& loop) { loop.post(on_tray_toggle); }
void post_show_request(UiLoop& loop) { loop.post(on_show_request); }
void post_quit(UiLoop& loop) { loop.post(quit_application); }

}  // namespace kuvo_client
