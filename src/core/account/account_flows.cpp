/*
 * Drives sign-up, log-in and account deletion as chains of short steps, each ending in a screen
 * change, a toast or a request whose handler carries on. The state between steps lives in the
 * controller: in_sign_up, sign_up_billing_country and pending_invite_code decide where
 * continue_sign_up goes next. account_busy keeps a second account action from starting while one
 * is under way, so the handler and the failure callback both have to clear it. What the interface
 * shows is written separately, through on_state.
 */
#include "src/core/account/account_flows.h"

#include <fmt/format.h>

#include <QString>
#include <fstream>

#include "src/core/account/account_rules.h"
#include "src/core/account/launch_request.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/connection_state.h"
#include "src/core/app/qt_text.h"
#include "src/core/app/ui_actions.h"
#include "src/core/locations/location_flow.h"
#include "src/core/log/client_log.h"
#include "src/core/paths/client_paths.h"
#include "src/core/subscription/subscription_flow.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using AuthReply = AccountServer::Reply<AuthResponse>;
using SettingsReply = AccountServer::Reply<PublicSettings>;

// The window is held weakly: once it is gone the write is skipped, while changes to the controller
// itself still happen.
template <typename Write>
void on_state(AppController& controller, Write write) {
  if (auto window = controller.main_window.upgrade()) write(window->app_state());
}

// The flag is kept twice: the controller's copy is what the actions here test before starting, the
// AppState copy is for the interface. Changing one alone would let them disagree.
void set_account_busy(AppController& controller, bool busy) {
  controller.account_busy = busy;
  on_state(controller, [busy](AppState& s) { s.write_request_busy(busy); });
}

// A request whose thread could not start leaves the account actions usable again.
std::function<void()> clear_busy_on_failure(AppController& controller) {
  // The controller is captured by reference, so it has to outlive the request.
  return [&controller] { set_account_busy(controller, false); };
}

void save_account(AppController& controller) { (void)write_account_file(controller.account); }

void show_api_error(AppController& controller, const ApiError& error, std::string_view fallback_key) {
  const ApiErrorToast toast = api_error_toast(error, fallback_key);
  if (toast.is_key)
    show_toast(controller, toast.text);
  else
    show_toast_text(controller, toast.text, true);
}

void keep_settings(AppController& controller, const PublicSettings& settings) {
  controller.public_settings = settings;
  controller.payment_country_enabled = settings.payment_country_enabled;
  controller.settings_loaded = true;
}

// Runs for fresh settings and for those already kept. When the country may be chosen, the flow
// stops at the billing screen and sign_up resumes it; otherwise the country is fixed to "ru" and
// the flow goes straight on.
void apply_public_settings(AppController& controller, const SettingsReply& reply) {
  if (!reply) {
    show_toast(controller, "err_network");
    return;
  }
  keep_settings(controller, *reply);
  // Has to be set before continue_sign_up, which enters the workspace at once when no sign-up is
  // under way.
  controller.in_sign_up = true;
  if (reply->payment_country_enabled) {
    show_billing_choice(controller, reply->detected_country);
    return;
  }
  controller.sign_up_billing_country = "ru";
  on_state(controller, [](AppState& s) { s.write_signup_busy(false); });
  continue_sign_up(controller);
}

// The code is stored first because both the saved file and the number on screen are made from
// controller.account.
void set_account_code(AppController& controller, const std::string& code) {
  controller.account.code = code;
  save_account(controller);
  refresh_account_number(controller);
}

void accept_registration(AppController& controller, const AuthResponse& reply) {
  set_account_code(controller, reply.code);
  controller.reg_trial_used = reply.trial_used;
  controller.gift_days = gift_days_of(reply);
}

void show_registration_success(AppController& controller, const std::string& code) {
  on_state(controller, [&](AppState& s) {
    s.write_new_account_number(qt_text(shown_account_number(code)));
    s.write_number_copied(false);
  });
  set_screen(controller, "register-success");
  load_servers(controller);
  refresh_subscription(controller);
}

void on_free_registration(AppController& controller, AuthReply reply) {
  set_account_busy(controller, false);
  on_state(controller, [](AppState& s) { s.write_registering(false); });
  if (!reply) return show_api_error(controller, reply.error(), "err_register_failed");
  accept_registration(controller, *reply);
  controller.in_sign_up = false;
  show_registration_success(controller, reply->code);
}

void on_invite_registration(AppController& controller, AuthReply reply) {
  set_account_busy(controller, false);
  if (!reply) return show_api_error(controller, reply.error(), "err_register_failed");
  accept_registration(controller, *reply);
  // The country can be reported only now, since the request needs the code that registration has
  // just returned. Its result is ignored, so a failure here does not disturb the sign-up.
  if (!controller.account.billing_country.empty()) {
    launch_request<bool>(
        controller,
        [code = reply->code, country = controller.account.billing_country](const AccountServer& server) {
          return tell(server.billing_country, code, country);
        },
        [](AppController&, bool) {});
  }
  show_registration_success(controller, reply->code);
}

void on_link_registration(AppController& controller, AuthReply reply) {
  if (!reply) {
    set_account_busy(controller, false);
    show_api_error(controller, reply.error(), "err_register_failed");
    // The code was already taken out of pending_invite_code, so with in_sign_up still set this
    // shows the signup screen instead of repeating the failed request.
    continue_sign_up(controller);
    return;
  }
  // The account already exists on the server at this point, so a directory or marker that cannot
  // be written does not stop the flow.
  std::error_code ignored;
  std::filesystem::create_directories(config_dir(), ignored);
  std::ofstream(invite_marker_path(), std::ios::binary | std::ios::trunc) << "1";
  on_invite_registration(controller, std::move(reply));
}

void start_registration(AppController& controller, const std::string& invite_code,
                        void (*handler)(AppController&, AuthReply)) {
  set_account_busy(controller, true);
  // Code, device and country are copied into the request, because it runs on another thread and
  // must not read the controller there. The handler decides what follows: on_link_registration for
  // a code from a link, on_invite_registration for a typed one.
  launch_request<AuthReply>(
      controller,
      [invite_code, device = controller.account.device_id,
       country = controller.sign_up_billing_country](const AccountServer& server) {
        return ask(server.register_with_invite, invite_code, device, country);
      },
      handler, clear_busy_on_failure(controller));
}

void on_auth(AppController& controller, const std::string& typed, AuthReply reply) {
  set_account_busy(controller, false);
  if (!reply) {
    // A server message that says the number is unknown is replaced by the translated log-in error;
    // other failures keep their usual toast.
    if (reply.error().kind == ApiErrorKind::Server && is_not_found_message(reply.error().message))
      show_toast(controller, "err_auth_failed");
    else
      show_api_error(controller, reply.error(), "err_auth_failed");
    return;
  }
  // The server may leave the code out of its reply; the digits that were typed then become the
  // account's code.
  set_account_code(controller, reply->code.empty() ? typed : reply->code);
  enter_workspace(controller);
  if (reply->trial_used) {
    controller.trial_notice_pending = false;
    on_state(controller, [](AppState& s) { s.write_trial_used_open(true); });
  }
}

// On failure only the busy mark is cleared: the account, its file and delete_account_open stay as
// they were. The local data is dropped only after the server has confirmed the deletion.
void on_account_deleted(AppController& controller, AccountServer::Reply<void> reply) {
  on_state(controller, [](AppState& s) { s.write_delete_account_busy(false); });
  if (!reply) return show_api_error(controller, reply.error(), "err_delete_failed");
  on_state(controller, [](AppState& s) { s.write_delete_account_open(false); });
  forget_account(controller.account);
  save_account(controller);
  // Both the server object and this one call may be absent, and calling an empty std::function
  // would throw.
  if (const auto& server = controller.services.account_server; server && server->clear_country_keys)
    server->clear_country_keys();
  return_to_welcome(controller);
  show_toast(controller, "toast_account_deleted");
}

}  // namespace

void refresh_account_number(AppController& controller) {
  on_state(controller, [&](AppState& s) {
    s.write_account_number(qt_text(shown_account_number(controller.account.code)));
  });
}

// At most one prefetch runs at a time, and force does not override that; it only asks again
// although settings are already loaded. A failed reply keeps the earlier settings. Both callbacks
// reset settings_fetching, since a flag left set would block every later prefetch.
void prefetch_public_settings(AppController& controller, bool force) {
  if ((!force && controller.settings_loaded) || controller.settings_fetching) return;
  controller.settings_fetching = true;
  launch_request<SettingsReply>(
      controller, [](const AccountServer& server) { return ask(server.public_settings); },
      [](AppController& c, SettingsReply reply) {
        c.settings_fetching = false;
        if (reply) keep_settings(c, *reply);
      },
      [&controller] { controller.settings_fetching = false; });
}

void show_billing_choice(AppController& controller, const std::string& country) {
  const BillingChoice choice = billing_choice(country);
  // The preselection goes to the controller and to AppState alike. sign_up later reads the country
  // back from AppState, so a choice made on the screen replaces this one.
  controller.sign_up_billing_country = choice.preselected;
  on_state(controller, [&](AppState& s) {
    s.write_billing_country(qt_text(choice.preselected));
    s.write_billing_country_order(
        {qt_text(choice.order[0]), qt_text(choice.order[1]), qt_text(choice.order[2])});
  });
  set_screen(controller, "billing");
}

// The common next step once the country is known. Outside a sign-up it only saves the country and
// enters the workspace. Within one, a waiting invite code is used for registration straight away,
// and without a code the signup screen opens.
void continue_sign_up(AppController& controller) {
  controller.account.billing_country = controller.sign_up_billing_country;
  save_account(controller);
  if (!controller.in_sign_up) return enter_workspace(controller);
  // The exchange empties the field, so one invite code is tried only once.
  const std::string code = std::exchange(controller.pending_invite_code, {});
  if (code.empty()) {
    // Decides whether the screen may offer to go on without an invite; settings that never loaded
    // count as no.
    const bool optional = invite_optional(controller.settings_loaded, controller.public_settings,
                                          controller.sign_up_billing_country);
    on_state(controller, [optional](AppState& s) { s.write_invite_optional(optional); });
    set_screen(controller, "signup");
    return;
  }
  if (controller.account_busy) return;
  start_registration(controller, code, on_link_registration);
}

void start_sign_up(AppController& controller) {
  if (controller.account_busy) return;
  // Kept settings let the sign-up go on without waiting, and the forced prefetch then renews them
  // in the background. Without them the account actions stay busy until the reply arrives.
  if (controller.settings_loaded) {
    // The reply holds its own copy, so keep_settings does not assign the controller's settings to
    // themselves.
    apply_public_settings(controller, SettingsReply(controller.public_settings));
    prefetch_public_settings(controller, true);
    return;
  }
  set_account_busy(controller, true);
  launch_request<SettingsReply>(
      controller, [](const AccountServer& server) { return ask(server.public_settings); },
      [](AppController& c, SettingsReply reply) {
        set_account_busy(c, false);
        apply_public_settings(c, reply);
      },
      clear_busy_on_failure(controller));
}

void sign_up(AppController& controller) {
  auto window = controller.main_window.upgrade();
  // A closed window gives an empty country, which ends the call just as an unselected one does.
  const std::string country = window ? window->app_state().billing_country().toStdString() : std::string();
  if (country.empty() || controller.account_busy) return;
  controller.sign_up_billing_country = country;
  on_state(controller, [](AppState& s) { s.write_signup_busy(true); });
  continue_sign_up(controller);
}

// Blanks around the code are dropped, and a code of blanks alone counts as empty. The country sent
// along is the one stored earlier in sign_up_billing_country.
void submit_invite_code(AppController& controller) {
  auto window = controller.main_window.upgrade();
  const std::string code = window ? window->invite_code_input().trimmed().toStdString() : std::string();
  if (code.empty() || controller.account_busy) return;
  start_registration(controller, code, on_invite_registration);
}

// Two marks are set here, the general busy flag and registering. The reply handler and the
// callback for a request that could not start each clear both.
void register_account(AppController& controller) {
  if (controller.account_busy) return;
  on_state(controller, [](AppState& s) { s.write_registering(true); });
  set_account_busy(controller, true);
  launch_request<AuthReply>(
      controller,
      [country = controller.sign_up_billing_country, device = controller.account.device_id](
          const AccountServer& server) { return ask(server.register_free, country, device); },
      on_free_registration,
      [&controller] {
        set_account_busy(controller, false);
        on_state(controller, [](AppState& s) { s.write_registering(false); });
      });
}

void log_in(AppController& controller) {
  auto window = controller.main_window.upgrade();
  const std::string digits =
      ascii_digits(window ? window->login_number_input().toStdString() : std::string());
  if (controller.account_busy) return;
  // Only digits are counted, so "1234 5678 9012 3456" passes as 16. Any other count is answered
  // here, without a request.
  if (digits.size() != kAccountDigits) {
    show_toast_text(controller, std::string(kuvo::i18n::translate(controller.language, "welcome_enter_id")),
                    true);
    return;
  }
  set_account_busy(controller, true);
  launch_request<AuthReply>(
      controller,
      [digits, device = controller.account.device_id](const AccountServer& server) {
        return ask(server.log_in, digits, device);
      },
      [digits](AppController& c, AuthReply reply) { on_auth(c, digits, std::move(reply)); },
      clear_busy_on_failure(controller));
}

void leave_connection(AppController& controller) {
  ++controller.connect_counter;
  controller.tunnel_wanted = false;
  controller.traffic_timer->stop();
  controller.link.send_core_request("disconnect", nullptr);
}

// The connection is left before the server is asked, so a deletion that fails keeps the account
// but does not restore the connection. Without a code there is nothing to delete, and the
// connection is left alone.
void delete_account(AppController& controller) {
  const std::string code = controller.account.code;
  const std::string device = controller.account.device_id;
  if (code.empty()) return show_toast(controller, "err_auth_failed");
  leave_connection(controller);
  // Tells the server that this device is offline; the outcome is ignored and the deletion does not
  // depend on it.
  launch_request<bool>(
      controller,
      [code, device](const AccountServer& server) { return tell(server.offline_heartbeat, code, device); },
      [](AppController&, bool) {});
  on_state(controller, [](AppState& s) { s.write_delete_account_busy(true); });
  launch_request<AccountServer::Reply<void>>(
      controller, [code](const AccountServer& server) { return ask(server.delete_account, code); },
      on_account_deleted,
      [&controller] { on_state(controller, [](AppState& s) { s.write_delete_account_busy(false); }); });
}

void start_pending_invite_request(AppController& controller) {
  launch_request<PendingInviteResult>(
      controller,
      [](const AccountServer& server) {
        // An absent call becomes an ordinary failed reply, which on_pending_invite drops silently.
        if (!server.pending_invite) return PendingInviteResult{false, std::unexpected(server_unreachable())};
        return server.pending_invite();
      },
      [](AppController& c, PendingInviteResult result) {
        on_pending_invite(c, result.from_installation, result.reply);
      });
}

void on_pending_invite(AppController& controller, bool from_installation,
                       const AccountServer::Reply<PendingInvite>& reply) {
  // Most starts have no invite, so an error, a missing code and an empty code all end here without
  // a toast.
  if (!reply || !reply->invite_code || reply->invite_code->empty()) return;
  auto window = controller.main_window.upgrade();
  // The reply can arrive late. It is used only while the welcome screen is still showing, no
  // account action is running and no account is set; otherwise it would pull the user out of what
  // they are doing.
  if (!window || window->app_state().screen() != "welcome") return;
  if (controller.account_busy || !controller.account.code.empty()) return;
  // Only the origin of the code is logged, not the code itself.
  log_line(kClientPrefix,
           fmt::format("приглашение по ссылке: код {}", from_installation ? "из установки" : "по адресу"));
  controller.pending_invite_code = *reply->invite_code;
  controller.in_sign_up = true;
  // The code waits in pending_invite_code while the billing screen is open; sign_up then calls
  // continue_sign_up, which picks it up.
  if (reply->ask_country) return show_billing_choice(controller, reply->billing_country);
  controller.sign_up_billing_country = reply->billing_country;
  continue_sign_up(controller);
}

// The data is cleared first and the views are refreshed afterwards, because they are rebuilt from
// it: with the code empty the account number turns into dashes. The code is cleared in memory
// only, so a caller that wants it gone from the file saves the account itself, as
// on_account_deleted does.
void return_to_welcome(AppController& controller) {
  controller.link.tunnel_up = false;
  controller.selected_location.reset();
  controller.locations.clear();
  controller.account.code.clear();
  controller.subscription_state = -1;
  refresh_account_number(controller);
  set_in_workspace(controller, false);
  refresh_country_model(controller);
  refresh_server_lists(controller);
  apply_state_word(controller, "disconnected");
  set_screen(controller, "welcome");
  // Does nothing when the settings are already loaded or on their way.
  prefetch_public_settings(controller, false);
}

}  // namespace kuvo_client
