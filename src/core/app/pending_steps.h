#pragma once
// Steps of start-up, shutdown and the UI callbacks whose work belongs to later pieces
// of the client: the account server, connecting, routing, the tray, flags, updates and
// the support log. Each is named and called at its final place, so the order of
// start-up and the wiring are final before every step exists; until its piece lands a
// step does nothing.
#include <memory>
#include <string>
#include <string_view>

#include <QSize>

#include "src/core/connection/connect_flow.h"
#include "src/core/connection/exit_heartbeat.h"
#include "src/core/connection/service_events.h"
#include "src/core/desktop/clipboard_links.h"
#include "src/core/flags/flag_flow.h"
#include "src/core/routing/app_scans.h"
#include "src/core/routing/routing_page.h"
#include "src/core/support/support_flow.h"
#include "src/core/update/update_flow.h"
#include "src/core/window/window_control.h"

namespace kuvo_client {

class AppController;

namespace pending {

// Connection (built).
inline void connect_selected(AppController& c) { kuvo_client::connect_selected(c); }
inline void disconnect_tunnel(AppController& c) { kuvo_client::disconnect_tunnel(c); }
inline void toggle_connection(AppController& c) { kuvo_client::toggle_connection(c); }
inline void log_out(AppController& c) { kuvo_client::log_out(c); }
inline void send_offline_heartbeat(const std::shared_ptr<const AccountServer>& server,
                                   const std::string& code, const std::string& device_id) {
  send_offline_heartbeat_at_exit(server, code, device_id);
}

// Service events beyond the state word (built).
inline void on_need_restart(AppController& c) { kuvo_client::on_need_restart(c); }
inline void on_key_rejected(AppController& c) { kuvo_client::on_key_rejected(c); }

// Flags (built).
inline void ensure_flag(AppController& c, const std::string& url) { kuvo_client::ensure_flag(c, url); }

// Routing page and application scans.
inline void refresh_rule_rows(AppController& c) { kuvo_client::refresh_rule_rows(c); }
inline void refresh_routing_mode(AppController& c) { kuvo_client::refresh_routing_mode(c); }
inline void request_geo_update(AppController& c) { kuvo_client::request_geo_update(c); }
inline void remove_routing_entry(AppController& c) { kuvo_client::remove_routing_entry(c); }
inline void open_routing_page(AppController& c) { kuvo_client::open_routing_page(c); }
inline void add_suggested_country(AppController& c) { kuvo_client::add_suggested_country(c); }
inline void ask_remove_rule(AppController& c, bool is_app, const std::string& value) {
  kuvo_client::ask_remove_rule(c, is_app, value);
}
inline void routing_input_changed(AppController& c, const std::string& text) {
  kuvo_client::routing_input_changed(c, text);
}
inline void set_routing_mode(AppController& c, const std::string& mode) {
  kuvo_client::set_routing_mode(c, mode);
}
inline void select_routing_tab(AppController& c, const std::string& tab) {
  kuvo_client::select_routing_tab(c, tab);
}
inline void add_routing_entry(AppController& c) { kuvo_client::add_routing_entry(c); }
inline void pick_app_suggestion(AppController& c, int row) { kuvo_client::pick_app_suggestion(c, row); }

// Clipboard and links.
inline void copy_to_clipboard(AppController& c) { kuvo_client::copy_to_clipboard(c); }
inline void open_web_page(AppController& c, const std::string& link) { kuvo_client::open_web_page(c, link); }

// Window handling.
inline void fit_window(AppController& c) { kuvo_client::fit_window(c); }
inline void place_window(AppController& c) { kuvo_client::place_window(c); }
inline void quit_app(AppController& c) { kuvo_client::quit_app(c); }
inline void request_close(AppController& c) { kuvo_client::request_close(c); }
inline void stretch_test(AppController& c, std::string_view seconds) {
  kuvo_client::stretch_test(c, seconds);
}

// Tray.
inline void start_tray(AppController&) {}
inline void refresh_tray(AppController&, unsigned /*language*/, bool /*connected*/) {}

// Updates and the support log (built).
inline bool is_store_managed() { return kuvo_client::is_store_managed(); }
inline void offer_saved_update(AppController& c) { kuvo_client::offer_saved_update(c); }
inline void check_for_update(AppController& c) { kuvo_client::check_for_update(c); }
inline void start_update_download(AppController& c) { kuvo_client::start_update_download(c); }
inline void start_support_log_upload(AppController& c) { send_support_log(c, SupportMode::User); }
inline void retry_support_log(AppController& c) { kuvo_client::retry_support_log(c); }

}  // namespace pending
}  // namespace kuvo_client
