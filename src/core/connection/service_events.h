#pragma once
// The service's word on the tunnel turned into the one connection state the window and
// the tray show: state events, the delayed rebuild that need_restart asks for, a key the
// node rejected, and the end of a location switch. UI thread only.
#include <chrono>
#include <string_view>

namespace kuvo_client {

class AppController;

// A rebuild asked again within this time replaces the earlier one.
inline constexpr std::chrono::milliseconds kReapplyAfter{700};
// "switching" stays up at least this long.
inline constexpr std::chrono::milliseconds kSwitchShownFor{900};
// A rejected key leads to a fresh one at most this often.
inline constexpr std::chrono::seconds kKeyRefreshEvery{20};

// The state word into the window, and the tray's connected mark.
void refresh_connection_state(AppController& controller);
// Sets the word and publishes it.
void set_connection_state(AppController& controller, std::string_view word);

// A `state` event: tunnel_up follows it, then apply_core_state.
void on_state_event(AppController& controller, std::string_view word);
void apply_core_state(AppController& controller, std::string_view word);
void on_need_restart(AppController& controller);
// (Re)starts the one re-apply timer: routing edits and need_restart both end in one
// rebuild kReapplyAfter after the last of them.
void restart_reapply_timer(AppController& controller);
void on_key_rejected(AppController& controller);
// The re-apply timer's work: reconnect the selected location on the running tunnel.
void on_reapply_timer(AppController& controller);
void finish_switching(AppController& controller);

}  // namespace kuvo_client
