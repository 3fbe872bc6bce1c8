/*
 * Brings the controller from empty to running. Saved records are loaded first, because the
 * language, the selected location and the first screen are taken from them; the service, the
 * timers and the first screen follow. Environment switches come late so that they act on top of
 * the normal start. Delayed work goes through `after` and `every`, which hold the controller
 * weakly, so a timer that fires after the controller has gone does nothing.
 */
#include "src/core/app/start_application.h"

#include <malloc.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/account/account_flows.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/device_id.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/routing_migration.h"
#include "src/core/app/ui_actions.h"
#include "src/core/locations/location_flow.h"
#include "src/core/paths/client_paths.h"
#include "src/core/records/load_records.h"
#include "src/core/subscription/subscription_flow.h"
#include "src/i18n/languages.h"

namespace kuvo_client {
namespace {

// A switch counts only when set to valid text.
std::optional<std::string> switch_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const QString text = QString::fromUtf8(value);
  // fromUtf8 replaces malformed sequences, so a round trip that differs reveals invalid text. An
  // empty value passes and is returned as an empty string, not as unset.
  if (text.toUtf8() != QByteArray(value)) return std::nullopt;
  return std::string(value);
}

// A missing device id is made here and saved at once so that later starts reuse it. A failed write
// is ignored: the id then serves this run, and a later start that finds none makes another.
void load_account(AppController& controller) {
  controller.account = load_account_file();
  if (controller.account.device_id.empty()) {
    controller.account.device_id = make_device_id(controller.services.clock);
    (void)write_account_file(controller.account);
  }
}

void load_routing(AppController& controller) {
  controller.routing = load_routing_file();
  if (migrate_routing(controller.routing)) (void)write_routing_file(controller.routing);
}

void warm_flags(AppController& controller) {
  std::ifstream in(config_dir() / "countries.json", std::ios::binary);
  if (!in) return;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an array, so
  // the next check covers both bad text and an unexpected shape.
  const auto countries = nlohmann::json::parse(bytes, nullptr, false);
  if (!countries.is_array()) return;
  for (const auto& country : countries) {
    if (!country.is_object()) continue;
    const auto icon = country.find("icon_url");
    if (icon != country.end() && icon->is_string())
      pending::ensure_flag(controller, icon->get<std::string>());
  }
}

// Runs `fire` once after the delay. The weak pointer comes from AppControllerSlot because the
// reference cannot supply one, so the slot must be filled before start-up runs; with an empty slot
// the callback would do nothing.
template <typename Fire>
void after(AppController& controller, std::chrono::milliseconds delay, Fire fire) {
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  controller.one_off_timer().start_single(delay, [weak, fire] {
    if (auto held = weak.lock()) fire(*held);
  });
}

// Repeating counterpart of `after`, on a timer the caller chooses. A strong pointer in the closure
// would let the controller's own timer keep the controller alive.
template <typename Fire>
void every(Timer& timer, std::chrono::milliseconds period, Fire fire) {
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  timer.start_repeating(period, [weak, fire] {
    if (auto held = weak.lock()) fire(*held);
  });
}

void arm_timers(AppController& controller) {
  controller.heap_trim_timer->start_single(kHeapTrimAfter, [] { ::malloc_trim(0); });
  // The saved offer and the repeating check, 21,600,000 ms or six hours apart, are left out for a
  // store-managed install. The single early check below is armed in both cases.
  if (!pending::is_store_managed()) {
    pending::offer_saved_update(controller);
    every(*controller.update_timer, kUpdateCheckEvery,
          [](AppController& c) { pending::check_for_update(c); });
  }
  after(controller, kFirstUpdateCheckAfter, [](AppController& c) { pending::check_for_update(c); });
  every(*controller.refresh_timer, kRefreshEvery, [](AppController& c) {
    // The timer keeps running while the window is hidden or no account is present; such ticks are
    // skipped, and loading resumes with the first tick after the condition ends.
    if (c.quitting || c.window_hidden || c.account.code.empty()) return;
    refresh_subscription(c);
    load_servers(c);
  });
}

void first_screen(AppController& controller) {
  if (!controller.account.code.empty()) {
    set_in_workspace(controller, true);
    enter_workspace(controller);
    return;
  }
  set_screen(controller, "welcome");
  prefetch_public_settings(controller, false);
  std::error_code ignored;
  // The error_code overload keeps a file system error from throwing. On such an error `exists`
  // returns false, so the request is started just as when the marker is absent.
  if (!std::filesystem::exists(invite_marker_path(), ignored)) start_pending_invite_request(controller);
}

void resume_and_update_switches(AppController& controller) {
  // Both values are read before the variables are removed, and removal keeps processes started
  // later from inheriting them. Resume needs exactly "1", while the failure mark counts when set
  // to anything, even empty text.
  const bool resume = switch_value("KUVO_RESUME_CONNECT") == "1";
  const bool update_failed = std::getenv("KUVO_UPDATE_FAILED") != nullptr;
  ::unsetenv("KUVO_RESUME_CONNECT");
  ::unsetenv("KUVO_UPDATE_FAILED");
  if (update_failed) show_toast(controller, "update_failed");
  if (resume && !controller.account.code.empty()) {
    after(controller, kResumeAfter, [](AppController& c) {
      // Checked when the timer fires, not when it is armed, because a connection or a quit may
      // have begun during the 800 ms.
      if (!c.connect_active && !c.quitting) pending::connect_selected(c);
    });
  }
}

void test_switches(AppController& controller) {
  if (const auto view = switch_value("KUVO_VIEW")) set_screen(controller, *view);
  if (const auto tab = switch_value("KUVO_TAB")) navigate(controller, *tab);
  const bool has_window = controller.main_window.upgrade() != nullptr;
  if (const auto overlay = switch_value("KUVO_OVERLAY"); overlay && has_window)
    apply_overlay(controller, *overlay);
  if (const auto state = switch_value("KUVO_TEST_STATE"); state && has_window) {
    // The closure owns a copy of the word and upgrades the handle when it fires, so a window
    // closed in the meantime is left alone. The word goes to the window alone; the controller's
    // state_word does not change.
    const MainWindowHandle handle = controller.main_window;
    controller.one_off_timer().start_single(kTestStateAfter, [handle, value = *state] {
      auto window = handle.upgrade();
      if (!window) return;
      if (value == "locked")
        window->app_state().write_days_left(0);
      else
        window->app_state().write_connection_state(QString::fromStdString(value));
    });
  }
  // This is the full language change, so the choice also goes into the account file and can
  // outlast this run.
  if (const auto language = switch_value("KUVO_LANG"))
    change_language(controller, kuvo::i18n::language_index(*language));
  if (const auto seconds = switch_value("KUVO_STRESS_RESIZE"); seconds && has_window)
    pending::stretch_test(controller, *seconds);
}

}  // namespace

// Most words raise a dialog flag and leave the screen as it is. "billing" and "signup-optional"
// are whole screens, so they clear the workspace mark before switching. An unknown word or a
// missing window returns false with nothing changed.
bool apply_overlay(AppController& controller, std::string_view word) {
  auto window = controller.main_window.upgrade();
  if (!window) return false;
  AppState& s = window->app_state();
  if (word == "exit")
    s.write_exit_confirm_open(true);
  else if (word == "delete")
    s.write_delete_account_open(true);
  else if (word == "update")
    s.write_update_dialog_open(true);
  else if (word == "support")
    s.write_support_open(true);
  else if (word == "language")
    s.write_language_picker_open(true);
  else if (word == "trial-used")
    s.write_trial_used_open(true);
  else if (word == "save-number")
    s.write_save_number_open(true);
  else if (word == "routing-delete")
    s.write_delete_rule_open(true);
  else if (word == "billing-confirm")
    s.write_billing_confirm_open(true);
  else if (word == "billing") {
    s.write_in_workspace(false);
    s.write_screen("billing");
  } else if (word == "signup-optional") {
    s.write_in_workspace(false);
    s.write_invite_optional(true);
    s.write_screen("signup");
  } else {
    return false;
  }
  return true;
}

void start_application(AppController& controller) {
  start_screen_watch(controller);
  load_account(controller);
  load_routing(controller);
  // The language must be settled before the steps below, since toasts are translated through
  // controller.language. An account without a saved language takes the system's.
  controller.language = controller.account.language.empty()
                            ? kuvo::i18n::system_language()
                            : kuvo::i18n::language_index(controller.account.language);
  show_language(controller);
  if (controller.tray_running)
    pending::refresh_tray(controller, controller.language, controller.state_word == "connected");
  if (controller.account.selected_country) controller.selected_location = controller.account.selected_country;
  refresh_account_number(controller);
  pending::refresh_rule_rows(controller);
  pending::refresh_routing_mode(controller);
  // A service that fails to start does not stop start-up; the user gets a toast and the rest goes
  // on. This precedes first_screen because enter_workspace reads link.tunnel_up.
  if (!controller.link.start_core()) show_toast(controller, "err_core_missing");
  warm_flags(controller);
  pending::request_geo_update(controller);
  arm_timers(controller);
  first_screen(controller);
  resume_and_update_switches(controller);
  after(controller, kSupportLogRetryAfter, [](AppController& c) { pending::retry_support_log(c); });
  test_switches(controller);
}

}  // namespace kuvo_client
