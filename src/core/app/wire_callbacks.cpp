/*
 * Binds the window's text lookups and UI signals to the controller's actions.
 * install_text_handlers gives UiText its translation calls, which need no controller;
 * wire_callbacks installs those first, then passes each signal of AppState through on() to a small
 * lambda that converts the arguments and calls one action. Qt strings become std::string on the
 * way in and are built again on the way out, so the actions behind the lambdas take plain C++
 * types. The signal names are a poor guide to the effect: dashboard_tick calls choose_region, and
 * authorize calls delete_account, so read the lambda before reusing a signal.
 */
#include "src/core/app/wire_callbacks.h"

#include "src/core/account/account_flows.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/qt_text.h"
#include "src/core/app/ui_actions.h"
#include "src/core/locations/location_flow.h"
#include "src/core/locations/node_pings.h"
#include "src/core/routing/routing_page.h"
#include "src/core/subscription/subscription_flow.h"
#include "src/core/window/window_control.h"
#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"
#include "src/i18n/support_hours.h"

namespace kuvo_client {
namespace {

// A UI index is a signed int; a negative one reads as past the table (Russian).
kuvo::i18n::LanguageIndex index_of(int language) { return static_cast<kuvo::i18n::LanguageIndex>(language); }

}  // namespace

// The lambdas capture nothing and take the language with each call, so a language change needs no
// new installation.
void install_text_handlers(UiText& text) {
  text.install_handlers({
      .text_for_key =
          [](int language, const QString& key) {
            return qt_text(kuvo::i18n::translate(index_of(language), key.toStdString()));
          },
      .lines_for_key =
          [](int language, const QString& key) {
            QStringList lines;
            for (const auto line : kuvo::i18n::lines_for_key(index_of(language), key.toStdString()))
              lines.push_back(qt_text(line));
            return lines;
          },
      .language_display_name =
          [](int language) { return qt_text(kuvo::i18n::language_display_name(index_of(language))); },
      .support_hours_text =
          [](int language, bool) {
            // The second argument is ignored: both of its values give the same text.
            return QString::fromStdString(kuvo::i18n::support_hours_text(index_of(language)));
          },
  });
}

namespace {

// Connects `signal` to `handler(controller, args...)` through a weak reference.
template <typename Signal, typename Handler>
void on(AppState& state, Signal signal, const std::weak_ptr<AppController>& weak, Handler handler) {
  // The state is also the context object, so the connection ends with it. The lambda stores a weak
  // pointer because a shared one would keep the controller alive as long as the window's state.
  // lock() then holds the controller until the handler returns, even if the handler causes the
  // last outside reference to be dropped. Every signal argument is forwarded, so a handler has to
  // accept them all, including those it does not use.
  QObject::connect(&state, signal, &state, [weak, handler](auto... args) {
    if (auto controller = weak.lock()) handler(*controller, args...);
  });
}

// The result is UTF-8, whatever characters the user typed.
std::string text(const QString& value) { return value.toStdString(); }

}  // namespace

// Meant to run once per window: a second call would add a second connection to each signal, and
// one click would then run its action twice.
void wire_callbacks(MainWindow& window, const std::shared_ptr<AppController>& controller) {
  install_text_handlers(window.ui_text());
  AppState& s = window.app_state();
  const std::weak_ptr<AppController> c = controller;
  using A = AppState;
  using C = AppController;

  on(s, &A::show_dashboard, c, [](C& a) { enter_workspace(a); });
  on(s, &A::sign_up, c, [](C& a) { sign_up(a); });
  on(s, &A::open_settings, c, [](C& a) { navigate(a, "settings"); });
  on(s, &A::remove_routing_entry, c, [](C& a) { pending::remove_routing_entry(a); });
  on(s, &A::copy_to_clipboard, c, [](C& a) { pending::copy_to_clipboard(a); });
  on(s, &A::authorize, c, [](C& a) { delete_account(a); });
  on(s, &A::window_event, c, [](C&) {});
  on(s, &A::resize_window, c,
     [](C& a, qreal x, qreal y, qreal px, qreal py) { drag_by_title(a, x, y, px, py); });
  // One of three signals that make up an edge resize: drag_window begins it and names the edge,
  // set_window_size continues it, and this one ends it. The text that comes with the last two is
  // dropped.
  on(s, &A::move_window, c, [](C& a, const QString&) { end_edge_resize(a); });
  on(s, &A::show_workspace, c, [](C& a) { enter_workspace(a); });
  on(s, &A::quit_app, c, [](C& a) {
    // With a tray the window only hides; without one, closing ends the client.
    if (a.tray_running)
      pending::quit_app(a);
    else
      quit_application();
  });
  on(s, &A::start_update_download, c, [](C& a) { pending::start_update_download(a); });
  on(s, &A::disconnect_vpn, c, [](C& a) { pending::log_out(a); });
  on(s, &A::toggle_connection, c, [](C& a) { pending::toggle_connection(a); });
  on(s, &A::request_close, c, [](C& a) { pending::request_close(a); });
  on(s, &A::refresh_servers, c, [](C& a) { start_sign_up(a); });
  on(s, &A::open_routing_page, c, [](C& a) { pending::open_routing_page(a); });
  // The text need not be a full link: toggle_connection passes the plain word "subscription" to
  // the same function.
  on(s, &A::open_subscription_page, c,
     [](C& a, const QString& link) { pending::open_web_page(a, text(link)); });
  on(s, &A::ping_servers, c, [](C& a) { ping_servers(a); });
  on(s, &A::select_country, c, [](C& a) { pending::add_suggested_country(a); });
  // App and site rules share one removal question; the flag is true for the app signal and false
  // for the site signal below.
  on(s, &A::toggle_app_rule, c, [](C& a, const QString& v) { pending::ask_remove_rule(a, true, text(v)); });
  on(s, &A::toggle_site_rule, c, [](C& a, const QString& v) { pending::ask_remove_rule(a, false, text(v)); });
  on(s, &A::set_window_size, c, [](C& a, const QString&) { continue_edge_resize(a); });
  on(s, &A::trial_gift_text, c, [](C& a) { show_trial_notice(a); });
  on(s, &A::routing_input_changed, c,
     [](C& a, const QString& v) { pending::routing_input_changed(a, text(v)); });
  on(s, &A::dashboard_tick, c, [](C& a, int id) { choose_region(a, id); });
  on(s, &A::navigate_to, c, [](C& a, const QString& page) { navigate(a, text(page)); });
  on(s, &A::support_log_status, c, [](C& a) { pending::start_support_log_upload(a); });
  // A negative index wraps to a very large unsigned one, -1 becoming 4294967295 with 32-bit
  // integers, so it cannot pass for one of the first languages.
  on(s, &A::set_language, c, [](C& a, int index) { change_language(a, static_cast<unsigned>(index)); });
  on(s, &A::set_routing_mode, c, [](C& a, const QString& v) { pending::set_routing_mode(a, text(v)); });
  on(s, &A::select_routing_tab, c, [](C& a, const QString& v) { pending::select_routing_tab(a, text(v)); });
  on(s, &A::routing_option_chosen, c, [](C& a, bool open) { set_add_rule_open(a, open); });
  on(s, &A::add_routing_entry, c, [](C& a) { pending::add_routing_entry(a); });
  on(s, &A::choose_start_page, c, [](C& a, const QString& word) { set_screen(a, text(word)); });
  on(s, &A::register_account, c, [](C& a) { register_account(a); });
  on(s, &A::register_with_invite, c, [](C& a) { submit_invite_code(a); });
  on(s, &A::drag_window, c, [](C& a, const QString& edge) { begin_edge_resize(a, text(edge)); });
  on(s, &A::log_in, c, [](C& a) { log_in(a); });
  on(s, &A::pick_app_suggestion, c, [](C& a, int row) { pending::pick_app_suggestion(a, row); });
  on(s, &A::dismiss_trial_notice, c, [](C& a) { dismiss_trial_notice(a); });
}

}  // namespace kuvo_client
