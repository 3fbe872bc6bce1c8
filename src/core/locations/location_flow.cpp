/*
 * Fetches the server list, keeps it on the controller and copies it into the window's state.
 * load_servers starts the request, on_countries takes the reply, and apply_countries stores the
 * list, keeps or replaces the selection and refreshes what is shown. The refresh functions read
 * the controller's fields and do nothing once the window is gone, so those fields have to be set
 * first. select_location serves both a user's choice and one forced by a new list.
 */
#include "src/core/locations/location_flow.h"

#include <chrono>

#include "src/core/account/launch_request.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/qt_text.h"
#include "src/core/app/ui_actions.h"
#include "src/core/connection/location_switch.h"
#include "src/core/files/write_file_atomic.h"
#include "src/core/locations/location_rows.h"
#include "src/core/paths/client_paths.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using CountriesReply = AccountServer::Reply<std::vector<CountryDto>>;

// The dashboard stays marked pending this long after a choice on the regions page.
constexpr std::chrono::milliseconds kDashboardPendingFor{16};

// The context borrows the pings and the flag lookup from the controller instead of copying them,
// so it must not outlive it.
RowContext row_context(const AppController& controller) {
  return {.language = controller.language,
          .pings = &controller.pings,
          .flag_for = [&controller](const std::string& url) { return shown_flag(controller, url); }};
}

// The window's ids are ints, so a 64-bit id keeps its low half: 4294967301, which is 2^32 + 5,
// becomes 5. build_server_item cuts ids the same way, which lets the selected id match its row.
int low_32_bits(std::int64_t id) { return static_cast<int>(static_cast<std::uint32_t>(id)); }

void write_countries_file(const std::vector<CountryDto>& list) {
  std::vector<Country> countries;
  countries.reserve(list.size());
  for (const CountryDto& entry : list) countries.push_back(entry.country);
  (void)write_file_atomic(config_dir() / "countries.json", countries_file_text(countries));
}

}  // namespace

void set_server_notice(AppController& controller, const std::string& text) {
  if (auto window = controller.main_window.upgrade())
    window->app_state().write_server_notice_text(qt_text(text));
}

void load_servers(AppController& controller) {
  const std::string code = controller.account.code;
  if (code.empty()) return;
  if (const auto& server = controller.services.account_server; server && server->refresh_country_keys)
    server->refresh_country_keys(code, controller.account.device_id, false);
  // The loading text appears only while nothing is listed; a reload leaves the notice alone.
  if (controller.locations.empty())
    set_server_notice(controller, std::string(kuvo::i18n::translate(controller.language, "loading_servers")));
  launch_request<CountriesReply>(
      controller, [code](const AccountServer& server) { return ask(server.countries, code); },
      [](AppController& c, CountriesReply reply) { on_countries(c, reply); });
}

void on_countries(AppController& controller, const CountriesReply& reply) {
  if (reply) return apply_countries(controller, *reply);
  // With a list already held, a failed reload changes nothing and shows no error.
  if (!controller.locations.empty()) return;
  const std::string& message = reply.error().message;
  set_server_notice(controller, message.empty()
                                    ? std::string(kuvo::i18n::translate(controller.language, "err_network"))
                                    : message);
}

void apply_countries(AppController& controller, std::vector<CountryDto> list) {
  // Compared before the list is replaced below. The result decides both on writing the file and on
  // rebuilding the rows.
  const bool changed = !same_locations(controller.locations, list);
  if (changed) write_countries_file(list);
  for (const CountryDto& entry : list)
    if (!entry.country.icon_url.empty()) pending::ensure_flag(controller, entry.country.icon_url);
  // Looked up while the previous selection is still in place. It is an index, so it fits
  // controller.locations after the move.
  const std::optional<std::size_t> chosen = entry_to_select(list, controller.selected_location);
  controller.locations = std::move(list);
  // Selected even when the id stayed the same, so that new data under that id reaches
  // selected_location. Equal data writes no account file and switches nothing.
  if (chosen) select_location(controller, controller.locations[*chosen].country, false);
  if (changed)
    refresh_server_lists(controller);
  else
    refresh_selected_server_id(controller);
  refresh_country_model(controller);
}

void refresh_server_lists(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  const std::vector<ServerItem> rows =
      server_rows(controller.locations, row_context(controller), group_titles(controller.language),
                  controller.gb_used_whitelist, controller.gb_limit_whitelist);
  window->app_state().server_rows()->reset_items(QList<ServerItem>(rows.begin(), rows.end()));
  // An empty list keeps the notice, so a loading or error text stays up beside the emptied rows; a
  // filled one clears it.
  if (controller.locations.empty()) return;
  refresh_selected_server_id(controller);
  set_server_notice(controller, {});
}

void refresh_country_model(AppController& controller) {
  auto window = controller.main_window.upgrade();
  if (!window) return;
  AppState& state = window->app_state();
  if (!controller.selected_location) {
    state.write_country_selected(false);
    state.write_selected_server(ServerItem{});
    return;
  }
  const Country& selected = *controller.selected_location;
  state.write_country_selected(true);
  // This single item stands outside the grouped list, so it gets no ad-free mark, usage text or
  // heading.
  state.write_selected_server(
      build_server_item(selected, row_context(controller), selected.is_premium, false, {}, {}));
}

void refresh_selected_server_id(AppController& controller) {
  if (auto window = controller.main_window.upgrade())
    window->app_state().write_selected_server_id(
        controller.selected_location ? low_32_bits(controller.selected_location->id) : -1);
}

void select_location(AppController& controller, const Country& location, bool from_ui) {
  const bool changed = controller.selected_location != location;
  // Copied before the assignment below, because switch_location needs the country that was left,
  // or none at the first choice.
  const std::optional<Country> previous = controller.selected_location;
  if (changed) {
    controller.selected_location = location;
    controller.account.selected_country = location;
    (void)write_account_file(controller.account);
  }
  refresh_selected_server_id(controller);
  refresh_country_model(controller);
  if (from_ui) {
    auto window = controller.main_window.upgrade();
    if (window && window->app_state().current_tab() == "regions") {
      // Marked before navigate is called. The timer's closure keeps only a handle and upgrades it
      // again, as the window may be gone when the 16 ms are over.
      window->app_state().write_dashboard_pending(true);
      const MainWindowHandle handle = controller.main_window;
      controller.dashboard_pending_timer->start_single(kDashboardPendingFor, [handle] {
        if (auto shown = handle.upgrade()) shown->app_state().write_dashboard_pending(false);
      });
    }
    navigate(controller, "dashboard");
  }
  // Comes last, when the account and the window already hold the new country. Choosing the same
  // country again still navigates but switches nothing.
  if (changed) switch_location(controller, previous);
}

}  // namespace kuvo_client
