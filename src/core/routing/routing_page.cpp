/*
 * Keeps the routing choices in controller.routing and mirrors them into the window's state. An
 * edit passes refuse_while_busy, changes controller.routing and then calls save_routing, which
 * writes the file, rebuilds the rows and restarts the re-apply timer. Site edits take the combined
 * list from current_site_list and put it back with store_site_list, so the preset is added and
 * removed like an ordinary entry although it is stored as a flag per mode. The typed text and the
 * tab are read back from the window's state, while picks and the pending removal live in
 * controller.routing_page.
 */
#include "src/core/routing/routing_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kuvo-catalogue/catalogue.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/qt_text.h"
#include "src/core/app/ui_actions.h"
#include "src/core/connection/service_events.h"
#include "src/core/routing/app_scans.h"
#include "src/core/routing/rule_count_text.h"
#include "src/core/routing/site_names.h"
#include "src/core/ui/rows.h"
#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using kuvo_catalogue::equals_ignoring_ascii_case;

std::string_view language_code(const AppController& controller) {
  return kuvo::i18n::language_code(controller.language);
}

bool has_preset(const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), kAllRuPreset) != list.end();
}

// Duplicate test for typed sites. It ignores ASCII case, so a stored "Example.com" also blocks
// "example.com".
bool contains_ascii_equal(const std::vector<std::string>& list, std::string_view value) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return equals_ignoring_ascii_case(entry, value); });
}

// The busy test of every edit: true (with the toast) when the edit must not happen.
bool refuse_while_busy(AppController& controller) {
  if (!routing_busy(controller)) return false;
  show_toast(controller, "err_routing_vpn_on");
  return true;
}

// Does not test for busy or duplicates; its callers do both first. The list must be stored before
// request_geo_update, which builds its parameters from controller.routing and would otherwise miss
// the new entry.
void append_site(AppController& controller, std::string entry, bool geo) {
  auto list = current_site_list(controller.routing);
  list.push_back(std::move(entry));
  store_site_list(controller.routing, list);
  save_routing(controller);
  if (geo) request_geo_update(controller);
  show_toast(controller, "toast_site_added");
}

// Turns the picked paths into application rules. The names are looked up in the latest scan, and a
// pick whose path is no longer in it is dropped.
void add_selected_apps(AppController& controller) {
  RoutingPageState& page = controller.routing_page;
  std::vector<RoutingApp> picked;
  for (const auto& path : page.selected_apps) {
    const auto app = std::find_if(page.scanned_apps.begin(), page.scanned_apps.end(),
                                  [&](const ScannedApp& a) { return a.exe_path == path; });
    if (app != page.scanned_apps.end()) picked.push_back({app->name, app->exe_path});
  }
  if (page.selected_apps.empty()) return;
  // The picks were copied into `picked` above, so clearing them here loses nothing, and they are
  // gone even when the edit is refused next.
  page.selected_apps.clear();
  if (refuse_while_busy(controller)) {
    set_add_rule_open(controller, false);
    return;
  }
  bool added = false;
  for (auto& app : picked) {
    auto& apps = controller.routing.apps;
    // Tested against the live list on each turn, so it also catches two picks that differ only in
    // ASCII case: the set of picks compares exactly and can hold both, but only the first becomes
    // a rule.
    if (std::any_of(apps.begin(), apps.end(), [&](const RoutingApp& a) {
          return equals_ignoring_ascii_case(a.exe_path, app.exe_path);
        }))
      continue;
    apps.push_back(std::move(app));
    added = true;
  }
  // When every pick was already a rule, nothing is written, the timer is left alone and no toast
  // appears.
  if (added) {
    save_routing(controller);
    show_toast(controller, "toast_app_added");
  }
  set_add_rule_open(controller, false);
}

// Tries the readings of the text from the most specific to the loosest: catalogue service, IP
// address or range, country name, and last a domain. The order matters because site_domain_entry
// accepts nearly anything; "turkey" would become a domain if the country were not tried before it.
void add_site_entry(AppController& controller) {
  const std::string typed(kuvo_common::trim_unicode_space(routing_input_text(controller)));
  if (typed.empty()) return;
  if (refuse_while_busy(controller)) {
    set_add_rule_open(controller, false);
    return;
  }
  const auto* service = find_catalogue_service(typed);
  const bool address = !service && is_address_rule(typed);
  if (!service && !address) {
    if (const auto country = match_country(typed, language_code(controller))) {
      // Both calls do their own duplicate test and toast, so this branch has only to reset the
      // input and leave.
      if (*country == "ru")
        add_all_ru_preset(controller);
      else
        add_country_rule(controller, *country);
      set_add_rule_open(controller, false);
      return;
    }
  }
  // A service is stored by its key, however it was typed. An address is lower-cased, so
  // "2001:DB8::1" and "2001:db8::1" give the same entry.
  const std::string value = service   ? service->key
                            : address ? kuvo_common::to_lower_unicode(typed)
                                      : site_domain_entry(typed);
  if (!value.empty()) {
    if (contains_ascii_equal(current_site_list(controller.routing), value))
      show_toast(controller, "toast_already_added");
    else
      append_site(controller, value, true);
  }
  set_add_rule_open(controller, false);
}

}  // namespace

// The pointer owns nothing, and the handle that upgrade() gave ends with this function. Fetch it
// anew for each use and do not store it.
AppState* page_window_state(const AppController& controller) {
  auto window = controller.main_window.upgrade();
  return window ? &window->app_state() : nullptr;
}

// Returns a copy, so editing it changes nothing until store_site_list. `sites` is shared by both
// modes and only the preset flag differs: with sites {"a.com"} and only all_ru_selected on, mode
// "selected" gives two entries and the other mode one.
std::vector<std::string> current_site_list(const RoutingData& routing) {
  std::vector<std::string> list = routing.sites;
  if (routing.mode == "selected" ? routing.all_ru_selected : routing.all_ru_everywhere)
    list.emplace_back(kAllRuPreset);
  return list;
}

// Keeps the preset out of `sites`, since current_site_list would otherwise list it twice. `list`
// must not be routing.sites itself, which is cleared before `list` is read.
void store_site_list(RoutingData& routing, const std::vector<std::string>& list) {
  routing.sites.clear();
  for (const auto& entry : list)
    if (entry != kAllRuPreset) routing.sites.push_back(entry);
  (routing.mode == "selected" ? routing.all_ru_selected : routing.all_ru_everywhere) = has_preset(list);
}

// Covers the whole current list, not just the newest entry. Entries that are neither a service nor
// a known country add nothing, and a list without either gives two empty arrays.
nlohmann::json geo_update_params(const RoutingData& routing) {
  std::vector<std::string> services;
  std::vector<std::string> countries;
  for (const auto& entry : current_site_list(routing)) {
    if (const auto* service = find_catalogue_service(entry)) {
      for (const auto& set : service->rule_sets)
        if (std::find(services.begin(), services.end(), set) == services.end()) services.push_back(set);
    } else if (const auto country = known_country_rule(entry)) {
      countries.emplace_back(*country);
    }
  }
  return {{"services", services}, {"countries", countries}};
}

bool routing_busy(const AppController& controller) {
  return controller.tunnel_wanted || controller.connect_active;
}

// Without a window the tab counts as "apps", so callers need no null case of their own.
std::string routing_tab_text(const AppController& controller) {
  const AppState* state = page_window_state(controller);
  return state ? state->routing_tab().toStdString() : "apps";
}

std::string routing_input_text(const AppController& controller) {
  const AppState* state = page_window_state(controller);
  return state ? state->routing_input().toStdString() : std::string();
}

// Call it after controller.routing has changed: the file and the rows are both taken from there.
// The result of the write is dropped, so the rows and the timer follow in any case.
void save_routing(AppController& controller) {
  (void)write_routing_file(controller.routing);
  refresh_rule_rows(controller);
  restart_reapply_timer(controller);
}

void request_geo_update(AppController& controller) {
  controller.link.send_core_request(
      "geo_update", geo_update_params(controller.routing),
      [](AppController& c, const nlohmann::json& result, const std::string& error) {
        // On an error the rules simply stay as they are. The timer restarts only when the reply
        // says that rule sets changed, and only a JSON true counts, not the number 1.
        if (!error.empty() || !result.is_object()) return;
        const auto updated = result.find("updated");
        if (updated != result.end() && *updated == true) restart_reapply_timer(c);
      });
}

void refresh_routing_mode(AppController& controller) {
  if (AppState* state = page_window_state(controller))
    state->write_routing_mode(qt_text(controller.routing.mode));
  refresh_rule_count_text(controller);
}

void refresh_rule_rows(AppController& controller) {
  if (AppState* state = page_window_state(controller)) {
    QList<AppRuleItem> apps;
    for (const auto& app : controller.routing.apps)
      apps.push_back({qt_text(app.exe_path), qt_text(app.name)});
    QList<SiteRuleItem> sites;
    for (const auto& entry : current_site_list(controller.routing))
      sites.push_back({qt_text(entry), qt_text(site_rule_label(entry, controller.language))});
    state->app_rules()->reset_items(apps);
    state->site_rules()->reset_items(sites);
  }
  // The suggestion depends on the site list, because a country that already has a rule is no
  // longer offered.
  refresh_site_country(controller);
  refresh_rule_count_text(controller);
  refresh_app_suggestions(controller);
}

void refresh_rule_count_text(AppController& controller) {
  AppState* state = page_window_state(controller);
  if (!state) return;
  const auto mode_key =
      controller.routing.mode == "selected" ? "routing_mode_selected_short" : "routing_mode_everywhere";
  // The preset counts as one rule: 2 applications, 3 sites and the preset make 6.
  const std::size_t count = controller.routing.apps.size() + current_site_list(controller.routing).size();
  const auto mode = kuvo::i18n::translate(controller.language, mode_key);
  state->write_routing_rule_count_text(
      qt_text(fmt::format("{} · {}", mode, rule_count_text(language_code(controller), count))));
}

void refresh_can_add_rule(AppController& controller) {
  AppState* state = page_window_state(controller);
  if (!state) return;
  state->write_can_add_rule(routing_tab_text(controller) == "apps"
                                ? !controller.routing_page.selected_apps.empty()
                                : !kuvo_common::trim_unicode_space(routing_input_text(controller)).empty());
}

// The view stays valid although the input text is a temporary, because match_country and
// suggest_country return views of constant codes.
std::optional<std::string_view> suggested_country(const AppController& controller) {
  return suggest_country(routing_input_text(controller), language_code(controller),
                         controller.account.billing_country, current_site_list(controller.routing));
}

void refresh_site_country(AppController& controller) {
  AppState* state = page_window_state(controller);
  if (!state) return;
  const auto country = suggested_country(controller);
  // The text is written before the flag, so the flag does not turn on over an older country's
  // text.
  if (country)
    state->write_site_country_text(qt_text(country_suggestion_text(controller.language, *country)));
  state->write_site_country_known(country.has_value());
}

void open_routing_page(AppController& controller) {
  if (AppState* state = page_window_state(controller)) state->write_routing_tab("apps");
  navigate(controller, "routing");
  refresh_routing_mode(controller);
  refresh_rule_rows(controller);
  // The service starts its scan of installed applications while the page is looked at.
  controller.link.send_core_request("prewarm_apps", nullptr);
}

void set_routing_mode(AppController& controller, const std::string& mode) {
  if (mode == controller.routing.mode) return;
  if (refuse_while_busy(controller)) {
    // Writes the unchanged mode back, so that a control which has already switched returns to the
    // real choice.
    refresh_routing_mode(controller);
    return;
  }
  controller.routing.mode = mode;
  refresh_routing_mode(controller);
  // Needed for more than the file: the preset flag belongs to the mode, so the site rows can
  // change with it.
  save_routing(controller);
  show_toast(controller, "toast_routing_mode_changed");
}

void select_routing_tab(AppController& controller, const std::string& tab) {
  set_add_rule_open(controller, false);
  if (AppState* state = page_window_state(controller)) state->write_routing_tab(qt_text(tab));
  // Asked again after the tab is written, since the answer depends on the tab.
  refresh_can_add_rule(controller);
}

void routing_input_changed(AppController& controller, const std::string& text) {
  // Must come first, as the refreshes below read the text back from the window's state.
  if (AppState* state = page_window_state(controller)) state->write_routing_input(qt_text(text));
  if (routing_tab_text(controller) == "apps") refresh_app_suggestions(controller);
  refresh_site_country(controller);
  refresh_can_add_rule(controller);
}

void set_add_rule_open(AppController& controller, bool open) {
  // Only opening is refused. Refused edits call this with false to clear the input and the picks,
  // and that has to work while busy.
  if (open && refuse_while_busy(controller)) return;
  if (AppState* state = page_window_state(controller)) state->write_all_ru_enabled(open);
  if (open) {
    if (routing_tab_text(controller) == "apps") start_app_scan(controller);
  } else {
    if (AppState* state = page_window_state(controller)) state->write_routing_input("");
    controller.routing_page.selected_apps.clear();
    refresh_app_suggestions(controller);
  }
  refresh_can_add_rule(controller);
}

void add_routing_entry(AppController& controller) {
  if (routing_tab_text(controller) == "apps")
    add_selected_apps(controller);
  else
    add_site_entry(controller);
}

void add_suggested_country(AppController& controller) {
  // Worked out afresh from the current input and list, so a suggestion that no longer applies adds
  // nothing.
  if (const auto country = suggested_country(controller)) {
    const std::string code(*country);
    if (code == "ru")
      add_all_ru_preset(controller);
    else
      add_country_rule(controller, code);
  }
  set_add_rule_open(controller, false);
}

// "tr" becomes "country:tr". The code is not checked here; one outside kSiteCountries would not be
// recognized by known_country_rule later.
void add_country_rule(AppController& controller, std::string_view country) {
  if (refuse_while_busy(controller)) return;
  std::string entry = std::string(kCountryRulePrefix) + std::string(country);
  const auto list = current_site_list(controller.routing);
  if (std::find(list.begin(), list.end(), entry) != list.end())
    show_toast(controller, "toast_already_added");
  else
    append_site(controller, std::move(entry), true);
}

void add_all_ru_preset(AppController& controller) {
  if (refuse_while_busy(controller)) return;
  if (has_preset(current_site_list(controller.routing)))
    show_toast(controller, "toast_already_added");
  else
    append_site(controller, std::string(kAllRuPreset), false);
}

// Only notes what to remove; remove_routing_entry does the work. A second request replaces the
// first.
void ask_remove_rule(AppController& controller, bool is_app, const std::string& value) {
  if (refuse_while_busy(controller)) return;
  controller.routing_page.pending_removal = PendingRemoval{is_app, value};
  if (AppState* state = page_window_state(controller)) {
    state->write_delete_rule_is_app(is_app);
    state->write_delete_rule_open(true);
  }
}

void remove_routing_entry(AppController& controller) {
  // Taking the request out first means a repeated confirmation finds nothing and returns.
  auto removal = std::exchange(controller.routing_page.pending_removal, std::nullopt);
  if (!removal) return;
  // Tested again because a connection may have started since the question was asked.
  if (refuse_while_busy(controller)) {
    if (AppState* state = page_window_state(controller)) state->write_delete_rule_open(false);
    return;
  }
  const auto equal = [&](const std::string& entry) {
    return equals_ignoring_ascii_case(entry, removal->value);
  };
  if (removal->is_app) {
    std::erase_if(controller.routing.apps, [&](const RoutingApp& app) { return equal(app.exe_path); });
    save_routing(controller);
    show_toast(controller, "toast_app_removed");
  } else {
    // Going through the combined list lets the preset be removed as well: store_site_list then
    // turns off the current mode's flag.
    auto list = current_site_list(controller.routing);
    std::erase_if(list, equal);
    store_site_list(controller.routing, list);
    save_routing(controller);
    show_toast(controller, "toast_site_removed");
  }
}

}  // namespace kuvo_client
