/*
 * Runs a connect attempt from the key request to the tunnel's reply, and the ways out of it.
 * connect_country takes a new number from connect_counter and starts two competing events, the
 * server's answer and, with a saved key, a short deadline; both lead to try_connect, which picks a
 * key or fails. The chosen key goes to the core through send_connect, and on_connect_reply turns
 * the reply into a ConnectOutcome for the caller's completion. The callbacks of an attempt share
 * one KeyRace, and attempt_current tells them whether their result still matters. A server answer
 * that arrives after a start on the saved key goes to on_late_answer instead.
 */
#include "src/core/connection/connect_flow.h"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "src/core/account/account_flows.h"
#include "src/core/account/account_rules.h"
#include "src/core/account/launch_request.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/ui_actions.h"
#include "src/core/connection/service_events.h"
#include "src/core/connection/usage_report.h"
#include "src/core/locations/location_flow.h"
#include "src/core/log/client_log.h"
#include "src/core/records/account.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using KeyReply = AccountServer::Reply<std::string>;
using KeyDone = std::function<void(AppController&, std::string key, std::optional<ApiError> error)>;

// The 0.3 s is written out in the text and does not follow kSavedKeyAfter; change both together.
constexpr std::string_view kSavedAfterDeadline =
    "бэкенд не ответил за 0,3 с, поднимаюсь по сохранённому ключу";
constexpr std::string_view kSavedAfterNetworkFailure = "бэкенд недоступен, поднимаюсь по сохранённому ключу";
constexpr std::string_view kKeyChanged = "ключ на ноде сменился, подменяю на живом туннеле";
constexpr std::string_view kForeignProxy = "чужой системный прокси на петле: {}";

// One attempt's race between the server's answer and the saved-key deadline. The
// completion is taken out exactly once.
struct KeyRace {
  std::string fresh_key;
  std::string saved_key;
  std::optional<ApiError> key_error;
  // Holds a value until the attempt has chosen a key or failed. Empty means that the caller's
  // completion has been handed on, so later events must not report an outcome.
  std::optional<ConnectCompletion> completion;
  // Also set when no request thread could be started; key and error are then both empty.
  bool answered = false;
  bool deadline_passed = false;
  // Set for a start forced by the deadline, not for one that follows a network failure: in the
  // second case the answer is already in and no later one is awaited.
  bool used_saved = false;

  ConnectCompletion take_completion() {
    ConnectCompletion done = std::move(*completion);
    completion.reset();
    return done;
  }
};

// Copied into each callback of the attempt. The copies point to the same race, so what one
// callback records the others see.
struct Attempt {
  std::shared_ptr<KeyRace> race;
  std::uint64_t number = 0;
  std::int64_t id = 0;
  bool replace_live = false;
};

// Everything a key request needs to be repeated.
struct KeyRequest {
  std::int64_t id = 0;
  std::string code;
  std::string device_id;
  unsigned attempt = 0;
  // A fixed point in time, not a duration, so that all tries of one request share a single limit.
  std::chrono::steady_clock::time_point deadline;
  KeyDone done;
  std::function<void()> no_thread;
};

std::weak_ptr<AppController> weak_controller() { return AppControllerSlot::get(); }

// Without an account server or its lookup the result is empty, which the callers treat as having
// no saved key.
std::string saved_country_key(const AppController& controller, std::int64_t id) {
  const auto& server = controller.services.account_server;
  return server && server->saved_country_key ? server->saved_country_key(id) : std::string();
}

void store_country_key(AppController& controller, std::int64_t id, const std::string& key) {
  const auto& server = controller.services.account_server;
  if (server && server->store_country_key) server->store_country_key(id, key);
}

// Declared early because the two functions call each other: a failed try comes back here through
// the retry timer.
void request_country_key(AppController& controller, KeyRequest request);

// Network errors are the one kind retried here. Any other error goes on at once, NoNetwork
// included, which lets try_connect fall back to a saved key without waiting.
void on_country_key_result(AppController& controller, KeyRequest request, KeyReply reply) {
  if (reply) return request.done(controller, std::move(*reply), std::nullopt);
  if (reply.error().kind == ApiErrorKind::Network &&
      controller.services.clock.monotonic_now() < request.deadline) {
    reset_api_agent(controller);
    // The pause is taken before the count goes up, so the first failure waits 400 ms, the second
    // 800 ms and later ones 1000 ms. If each try fails at once, they start at 0, 0.4, 1.2, 2.2 s
    // and so on up to 9.2 s. That failure is still inside the 10 s limit, so one last try runs at
    // 10.2 s: the limit decides whether to retry, not when a try must end.
    const auto pause = key_retry_pause(request.attempt);
    ++request.attempt;
    controller.connection.key_retry_timer->start_single(
        pause, [weak = weak_controller(), request = std::move(request)]() mutable {
          if (auto held = weak.lock()) request_country_key(*held, std::move(request));
        });
    return;
  }
  request.done(controller, {}, reply.error());
}

// The reply handler keeps a copy of the whole request, so a retry repeats it with the same
// deadline, completion and attempt count.
void request_country_key(AppController& controller, KeyRequest request) {
  auto no_thread = request.no_thread;
  launch_request<KeyReply>(
      controller,
      [id = request.id, code = request.code, device = request.device_id](const AccountServer& server) {
        return ask(server.country_key, code, device, id);
      },
      [request](AppController& c, KeyReply reply) { on_country_key_result(c, request, std::move(reply)); },
      std::move(no_thread));
}

// A location the server no longer knows: the list is fetched again before the failure
// goes on.
void recheck_countries(AppController& controller, const KeyDone& done, std::string key,
                       std::optional<ApiError> error) {
  // While the list is being fetched the race does not count as answered yet, so the deadline can
  // still start the tunnel on a saved key.
  if (!error || error->kind != ApiErrorKind::Server || !is_not_found_message(error->message))
    return done(controller, std::move(key), std::move(error));
  using CountriesReply = AccountServer::Reply<std::vector<CountryDto>>;
  launch_request<CountriesReply>(
      controller,
      [code = controller.account.code](const AccountServer& server) { return ask(server.countries, code); },
      [done, error](AppController& c, const CountriesReply& reply) {
        // A failed fetch leaves the list as it was. Either way the caller gets the original error,
        // not the outcome of this second request.
        if (reply.has_value()) apply_countries(c, reply.value());
        done(c, {}, error);
      });
}

// The reply to a key swap is dropped: its failure changes no state and shows no toast here.
void on_key_swap_reply(AppController&, const nlohmann::json&, const std::string&) {}

// Sorts the reply into success, dropped or failed. A non-empty `error` skips the result altogether
// and keeps the default key with that error as text; otherwise key and text come from the result.
void on_connect_reply(AppController& controller, const Attempt& attempt, const ConnectCompletion& done,
                      const nlohmann::json& result, const std::string& error) {
  std::string failure_key = "err_tunnel_failed";
  std::string failure_text = error;
  if (error.empty()) {
    // Missing or wrongly typed members read as false or empty and do not throw. A reply of {"ok":
    // "true"}, with a string for the flag, therefore counts as a failure with neither key nor
    // text, and on_connect_outcome shows err_link for it.
    const auto member = [&](const char* name) -> const nlohmann::json* {
      if (!result.is_object()) return nullptr;
      const auto found = result.find(name);
      return found == result.end() ? nullptr : &*found;
    };
    const auto flag = [&](const char* name) {
      const auto* value = member(name);
      return value && value->is_boolean() && value->get<bool>();
    };
    const auto text = [&](const char* name) {
      const auto* value = member(name);
      return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    // The service writes events and replies from different threads: a "disconnected"
    // event may have ended the attempt before this ok arrived.
    if (flag("ok") && !attempt_current(controller, attempt.number))
      return done(controller, ConnectOutcome::dropped());
    if (flag("ok")) {
      std::weak_ptr<AppController> weak = weak_controller();
      // Code and device are read when the timer fires, not now, so the refresh uses the account of
      // that moment.
      controller.connection.key_refresh_timer->start_single(kKeysAfterConnect, [weak] {
        auto held = weak.lock();
        if (!held) return;
        const auto& server = held->services.account_server;
        if (server && server->refresh_country_keys)
          server->refresh_country_keys(held->account.code, held->account.device_id, true);
      });
      start_traffic_polls(controller);
      const std::string proxy = text("foreign_proxy");
      if (!proxy.empty() && !controller.connection.foreign_proxy_warned) {
        controller.connection.foreign_proxy_warned = true;
        log_line(kClientPrefix, fmt::format(fmt::runtime(kForeignProxy), proxy));
        show_toast_text(controller,
                        std::string(kuvo::i18n::translate(controller.language, "warn_foreign_proxy")), true);
      }
      return done(controller, ConnectOutcome::succeeded());
    }
    if (flag("superseded")) return done(controller, ConnectOutcome::dropped());
    failure_key = text("toast_key");
    failure_text = text("error");
  }
  // An outdated attempt must stop here. Going on would clear tunnel_wanted and send a disconnect
  // while a newer attempt may already be using the tunnel.
  if (!attempt_current(controller, attempt.number)) return done(controller, ConnectOutcome::dropped());
  controller.tunnel_wanted = false;
  controller.traffic_timer->stop();
  controller.link.send_core_request("disconnect", nullptr);
  done(controller, ConnectOutcome::failed(failure_key, failure_text));
}

void send_connect(AppController& controller, const Attempt& attempt, const std::string& key,
                  ConnectCompletion done) {
  controller.link.send_core_request(
      "connect", connect_params(key, controller.routing, attempt.replace_live),
      [attempt, done = std::move(done)](AppController& c, const nlohmann::json& result,
                                        const std::string& error) {
        on_connect_reply(c, attempt, done, result, error);
      });
}

// The answer of a key request that came after the tunnel started on the saved key.
void on_late_answer(AppController& controller, const Attempt& attempt) {
  // Both conditions are needed: the deadline timer can also lead here after the attempt has ended,
  // and then there is no saved-key start to correct.
  KeyRace& race = *attempt.race;
  if (!race.used_saved || !race.answered) return;
  race.used_saved = false;  // handled once
  const std::string fresh = std::exchange(race.fresh_key, {});
  const std::optional<ApiError> error = std::exchange(race.key_error, std::nullopt);
  if (!error && !fresh.empty()) {
    apply_restriction(controller, "");
    // Read before the store below replaces it; afterwards the comparison would find the fresh key
    // equal to itself and no swap would be sent.
    const std::string previous = saved_country_key(controller, attempt.id);
    // Stored even if the attempt is outdated, since the key belongs to the location and can serve
    // a later connect. The swap itself needs a current attempt, a changed key and a running
    // tunnel.
    store_country_key(controller, attempt.id, fresh);
    if (attempt_current(controller, attempt.number) && fresh != previous && controller.link.tunnel_up) {
      log_line(kClientPrefix, kKeyChanged);
      controller.link.send_core_request("connect", connect_params(fresh, controller.routing, true),
                                        on_key_swap_reply);
    }
  } else if (error && error->kind == ApiErrorKind::SubscriptionRequired) {
    apply_restriction(controller, "expired");
  } else if (error && error->kind == ApiErrorKind::DeviceLimit) {
    apply_restriction(controller, "device_limit");
  }
}

void fail_attempt(AppController& controller, const Attempt& attempt) {
  KeyRace& race = *attempt.race;
  // Taken out first, so that the deadline timer, which may still be running, finds nothing to
  // complete: try_connect then goes to on_late_answer, which returns because used_saved is false.
  ConnectCompletion done = race.take_completion();
  const std::optional<ApiError> error = std::exchange(race.key_error, std::nullopt);
  if (!attempt_current(controller, attempt.number)) return done(controller, ConnectOutcome::dropped());
  // With a tunnel already up, as in a switch of location, the wish for a tunnel stays even though
  // this attempt failed.
  if (!controller.link.tunnel_up) controller.tunnel_wanted = false;
  // Neither key nor error, as when no request thread could be started.
  if (!error) return done(controller, ConnectOutcome::failed("err_link", {}));
  const ApiErrorToast toast = api_error_toast(*error, "err_link");
  done(controller,
       toast.is_key ? ConnectOutcome::failed(toast.text, {}) : ConnectOutcome::failed({}, toast.text));
}

// Called after each event of the race, in any order. An answer at 0.2 s with a key uses that key;
// silence at 0.3 s with a saved key uses the saved one; silence without a saved key keeps waiting
// for the answer. A network failure falls back to the saved key, while other errors, such as an
// expired subscription, fail the attempt even if a key is saved.
void try_connect(AppController& controller, const Attempt& attempt) {
  KeyRace& race = *attempt.race;
  if (!race.completion) return on_late_answer(controller, attempt);
  std::string chosen;
  if (race.answered && !race.fresh_key.empty()) {
    chosen = race.fresh_key;
    apply_restriction(controller, "");
  } else if (race.answered && race.key_error &&
             (race.key_error->kind == ApiErrorKind::Network ||
              race.key_error->kind == ApiErrorKind::NoNetwork) &&
             !race.saved_key.empty()) {
    log_line(kClientPrefix, kSavedAfterNetworkFailure);
    chosen = race.saved_key;
  } else if (race.answered) {
    return fail_attempt(controller, attempt);
  } else if (!race.deadline_passed || race.saved_key.empty()) {
    return;
  } else {
    log_line(kClientPrefix, kSavedAfterDeadline);
    race.used_saved = true;
    chosen = race.saved_key;
  }
  ConnectCompletion done = race.take_completion();
  controller.connect_deadline_timer->stop();
  // Comes before the check below, so a key fetched for an attempt that the user has since
  // abandoned is still kept.
  if (!race.used_saved) store_country_key(controller, attempt.id, chosen);
  if (!attempt_current(controller, attempt.number)) return done(controller, ConnectOutcome::dropped());
  send_connect(controller, attempt, chosen, std::move(done));
}

void on_connect_outcome(AppController& controller, const ConnectOutcome& outcome) {
  // Whatever replaced the attempt owns the connection state now, so nothing is touched.
  if (outcome.superseded) return;
  if (outcome.ok) return set_connection_state(controller, "connected");
  controller.connect_active = false;
  controller.state_word = "disconnected";
  // Only one message appears, and the key wins: failed("err_tunnel_failed", "timeout") shows the
  // translated key and drops "timeout".
  if (!outcome.error_key.empty())
    show_toast(controller, outcome.error_key);
  else if (!outcome.error_text.empty())
    show_toast_text(controller, outcome.error_text, true);
  else
    show_toast(controller, "err_link");
  refresh_connection_state(controller);
}

}  // namespace

void reset_api_agent(AppController& controller) {
  const auto& server = controller.services.account_server;
  if (server && server->reset_agent) server->reset_agent();
}

std::chrono::milliseconds key_retry_pause(unsigned attempt) {
  if (attempt == 0) return std::chrono::milliseconds(400);
  if (attempt == 1) return std::chrono::milliseconds(800);
  return std::chrono::milliseconds(1000);
}

nlohmann::json connect_params(const std::string& link, const RoutingData& routing, bool reload) {
  // Created as an array so that an empty app list is sent as [] and not as null.
  nlohmann::json apps = nlohmann::json::array();
  for (const RoutingApp& app : routing.apps) apps.push_back({{"name", app.name}, {"exe_path", app.exe_path}});
  // Works on a copy, so the preset entry added below does not end up in the user's own site list.
  // Anything but an array is replaced by an empty one, because push_back throws on a JSON object
  // or string.
  nlohmann::json sites = routing.sites;
  if (!sites.is_array()) sites = nlohmann::json::array();
  // The preset has a separate switch for "selected"; every other mode uses the second one. One
  // site in "selected" with all_ru_selected on gives two entries, the site and the preset.
  const bool preset = routing.mode == "selected" ? routing.all_ru_selected : routing.all_ru_everywhere;
  if (preset) sites.push_back("preset:all_ru");
  return {{"link", link}, {"mode", routing.mode}, {"apps", apps}, {"sites", sites}, {"reload", reload}};
}

// The number alone is not enough: a failed connect clears tunnel_wanted without taking a new
// number, and its late replies must count as outdated too.
bool attempt_current(const AppController& controller, std::uint64_t attempt) {
  return controller.connect_counter == attempt && controller.tunnel_wanted && !controller.quitting;
}

// May call `done` before it returns, when the client is quitting or there is no account code. Such
// a call takes no new number and leaves a running attempt current.
void connect_country(AppController& controller, std::int64_t id, bool replace_live, ConnectCompletion done) {
  if (controller.quitting) return done(controller, ConnectOutcome::dropped());
  const std::string code = controller.account.code;
  const std::string device = controller.account.device_id;
  if (code.empty()) return done(controller, ConnectOutcome::failed("err_no_region", {}));
  const Attempt attempt{.race = std::make_shared<KeyRace>(),
                        .number = ++controller.connect_counter,
                        .id = id,
                        .replace_live = replace_live};
  controller.tunnel_wanted = true;
  // The saved key and the completion go into the race before the request and the timer start,
  // because the callbacks of both read them.
  attempt.race->saved_key = saved_country_key(controller, id);
  attempt.race->completion = std::move(done);
  start_heartbeat(controller, code, device);

  const KeyDone on_fresh_key = [attempt](AppController& c, std::string key, std::optional<ApiError> error) {
    attempt.race->answered = true;
    attempt.race->fresh_key = std::move(key);
    attempt.race->key_error = std::move(error);
    try_connect(c, attempt);
  };
  request_country_key(controller,
                      {.id = id,
                       .code = code,
                       .device_id = device,
                       .attempt = 0,
                       .deadline = controller.services.clock.monotonic_now() + kKeyRequestDeadline,
                       .done =
                           [on_fresh_key](AppController& c, std::string key, std::optional<ApiError> error) {
                             recheck_countries(c, on_fresh_key, std::move(key), std::move(error));
                           },
                       // Without a thread and without a saved key the attempt would wait for ever.
                       .no_thread =
                           [attempt, weak = weak_controller()] {
                             auto held = weak.lock();
                             // With a saved key there is nothing to do, since the deadline timer
                             // will start the tunnel. Without one, marking the race as answered
                             // sends try_connect to fail_attempt, which reports err_link.
                             if (!held || !attempt.race->completion || !attempt.race->saved_key.empty())
                               return;
                             attempt.race->answered = true;
                             try_connect(*held, attempt);
                           }});
  if (!attempt.race->saved_key.empty())
    controller.connect_deadline_timer->start_single(kSavedKeyAfter, [attempt, weak = weak_controller()] {
      auto held = weak.lock();
      if (!held) return;
      attempt.race->deadline_passed = true;
      try_connect(*held, attempt);
    });
}

void connect_selected(AppController& controller) {
  if (!controller.selected_location || controller.account.code.empty())
    return show_toast(controller, "err_no_region");
  // Set before the call because connect_country can finish at once; set afterwards, "connecting"
  // would overwrite the result.
  controller.connect_active = true;
  set_connection_state(controller, "connecting");
  connect_country(controller, controller.selected_location->id, false, on_connect_outcome);
}

void toggle_connection(AppController& controller) {
  // Covers a press that arrives while this function is still on the stack. It does not span the
  // attempt, which goes on after the return.
  if (controller.connection.toggle_guard) return;
  controller.connection.toggle_guard = true;
  if (controller.subscription_state == 0 && controller.state_word == "disconnected")
    pending::open_web_page(controller, "subscription");
  else if (controller.connect_active)
    disconnect_tunnel(controller);
  else
    connect_selected(controller);
  controller.connection.toggle_guard = false;
}

void send_offline_heartbeat(AppController& controller, const std::string& code,
                            const std::string& device_id) {
  launch_request<bool>(
      controller,
      [code, device_id](const AccountServer& server) {
        return tell(server.offline_heartbeat, code, device_id);
      },
      [](AppController&, bool) {});
}

void disconnect_tunnel(AppController& controller) {
  // The new number outdates any running attempt, whose answers are then dropped.
  const std::uint64_t attempt = ++controller.connect_counter;
  controller.connect_active = false;
  controller.tunnel_wanted = false;
  set_connection_state(controller, "disconnecting");
  controller.traffic_timer->stop();
  controller.link.send_core_request(
      "disconnect", nullptr,
      [attempt, code = controller.account.code, device = controller.account.device_id](
          AppController& c, const nlohmann::json&, const std::string&) {
        // Compares the number alone, as attempt_current would be false here with tunnel_wanted
        // cleared. If this disconnect took number 6 and the user reconnects as 7 before the reply,
        // no offline heartbeat is sent for a device that is coming back online.
        if (c.connect_counter == attempt && !code.empty()) send_offline_heartbeat(c, code, device);
      });
}

void log_out(AppController& controller) {
  // Copied first: forget_account comes before the request thread is sure to have used them.
  const std::string code = controller.account.code;
  const std::string device = controller.account.device_id;
  leave_connection(controller);
  if (!code.empty()) send_offline_heartbeat(controller, code, device);
  // Forgotten before the file is written, so the file gets the cleared account. The result of the
  // write is ignored and the log-out goes on.
  forget_account(controller.account);
  (void)write_account_file(controller.account);
  if (const auto& server = controller.services.account_server; server && server->clear_country_keys)
    server->clear_country_keys();
  controller.connect_active = false;
  return_to_welcome(controller);
}

}  // namespace kuvo_client
