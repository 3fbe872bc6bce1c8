#pragma once
// The routing page's logic: edits of the routing choices (mode, application rules,
// site rules), their rows and derived texts, and the rule-set downloads that new site
// rules need. Edits are refused while a connection is wanted or active: the choices
// reach the service only with a connect, or through the re-apply timer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/records/routing.h"

namespace kuvo_client {

class AppController;
class AppState;

// The site rules of the current mode: `sites`, then the preset when that mode's flag is on.
std::vector<std::string> current_site_list(const RoutingData& routing);
// Back into `sites` and the current mode's preset flag (the other mode's stays).
void store_site_list(RoutingData& routing, const std::vector<std::string>& list);
// The "geo_update" params: the services' rule sets (each once) and the countries.
nlohmann::json geo_update_params(const RoutingData& routing);

// The window's state, or null when the window is gone (every write is then skipped).
AppState* page_window_state(const AppController& controller);
bool routing_busy(const AppController& controller);
std::string routing_tab_text(const AppController& controller);
std::string routing_input_text(const AppController& controller);

void save_routing(AppController& controller);
void request_geo_update(AppController& controller);
void refresh_routing_mode(AppController& controller);
void refresh_rule_rows(AppController& controller);
void refresh_rule_count_text(AppController& controller);
void refresh_can_add_rule(AppController& controller);
void refresh_site_country(AppController& controller);
std::optional<std::string_view> suggested_country(const AppController& controller);

// The page's callbacks.
void open_routing_page(AppController& controller);
void set_routing_mode(AppController& controller, const std::string& mode);
void select_routing_tab(AppController& controller, const std::string& tab);
void routing_input_changed(AppController& controller, const std::string& text);
void set_add_rule_open(AppController& controller, bool open);
void add_routing_entry(AppController& controller);
void add_suggested_country(AppController& controller);
void add_country_rule(AppController& controller, std::string_view country);
void add_all_ru_preset(AppController& controller);
void ask_remove_rule(AppController& controller, bool is_app, const std::string& value);
void remove_routing_entry(AppController& controller);

}  // namespace kuvo_client
