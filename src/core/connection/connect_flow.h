#pragma once
// Connecting and disconnecting. A connect asks the account server for the location's
// key; when a key saved from an earlier answer exists and the server has not answered
// within 0.3 s, the tunnel starts on the saved key and a different fresh key that comes
// later is swapped into the running tunnel. Every connect, disconnect, log-out and
// shutdown takes a new attempt number: an answer of an older attempt is superseded.
// UI thread only; the server requests run on request threads.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/connection/connect_outcome.h"

namespace kuvo_client {

class AppController;
struct RoutingData;

// The saved key is used when the server has not answered within this time.
inline constexpr std::chrono::milliseconds kSavedKeyAfter{300};
// A key request retries network failures until this long after the attempt began.
inline constexpr std::chrono::seconds kKeyRequestDeadline{10};
// After a successful connect the kept keys are refreshed (forced) once.
inline constexpr std::chrono::seconds kKeysAfterConnect{3};

// The pause before the next try of a key request after try number `attempt` failed.
std::chrono::milliseconds key_retry_pause(unsigned attempt);

// The `connect` request's params for a key and the routing choices.
nlohmann::json connect_params(const std::string& link, const RoutingData& routing, bool reload);

// The dashboard's connect control.
void toggle_connection(AppController& controller);
void connect_selected(AppController& controller);
void disconnect_tunnel(AppController& controller);
// The interface's log-out: the tunnel goes down without waiting, the account and the
// kept keys are forgotten, the welcome screen returns.
void log_out(AppController& controller);

// One attempt for the location `id`; `replace_live` reloads the running tunnel.
void connect_country(AppController& controller, std::int64_t id, bool replace_live, ConnectCompletion done);

// The attempt is current: its number still holds, the tunnel is wanted, not quitting.
bool attempt_current(const AppController& controller, std::uint64_t attempt);

// The next account-server requests start on a new HTTP agent.
void reset_api_agent(AppController& controller);

// The offline heartbeat on a request thread, its outcome dropped.
void send_offline_heartbeat(AppController& controller, const std::string& code, const std::string& device_id);

}  // namespace kuvo_client
