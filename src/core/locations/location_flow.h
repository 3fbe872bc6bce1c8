#pragma once
// The controller's server list: loading the locations, applying a new list (the
// countries file, the rows, the kept selection) and selecting a location. UI thread only.
#include <vector>

#include "src/core/account/account_server.h"

namespace kuvo_client {

class AppController;

void load_servers(AppController& controller);
void on_countries(AppController& controller, const AccountServer::Reply<std::vector<CountryDto>>& reply);
void apply_countries(AppController& controller, std::vector<CountryDto> list);
void refresh_server_lists(AppController& controller);
void refresh_country_model(AppController& controller);
void refresh_selected_server_id(AppController& controller);
void set_server_notice(AppController& controller, const std::string& text);
// `from_ui`: the user chose it (the dashboard follows); else a new list forced it.
void select_location(AppController& controller, const Country& location, bool from_ui);

}  // namespace kuvo_client
