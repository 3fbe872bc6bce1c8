/*
 * Builds the JSON of the events and the callbacks that send them. The callbacks only build an
 * event and pass it to an EventSender.
 */
#include "core/src/rpc/events.h"

namespace kuvocore {

namespace {
constexpr const char* state_name(TunnelState state) {
  switch (state) {
    case TunnelState::Connecting: return "connecting";
    case TunnelState::Connected: return "connected";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case TunnelState::Disconnected: break;
  }
  return "disconnected";
}
}  // namespace

nlohmann::json state_event(TunnelState state, const std::string& msg) {
  return {{"event", "state"}, {"state", state_name(state)}, {"msg", msg}};
}

nlohmann::json problem_event(const std::string& key, const std::string& who) {
  return {{"event", "problem"}, {"key", key}, {"who", who}};
}

nlohmann::json need_restart_event() { return {{"event", "need_restart"}}; }

nlohmann::json key_rejected_event() { return {{"event", "key_rejected"}}; }

// Each lambda copies the sender, so the callbacks stay usable after the caller's reference is
// gone.
VpnEvents queued_vpn_events(const EventSender& sender) {
  return {
      .emit_state = [sender](TunnelState state, std::string msg) { sender.send(state_event(state, msg)); },
      .emit_need_restart = [sender] { sender.send(need_restart_event()); },
      .emit_problem = [sender](std::string key, std::string who) { sender.send(problem_event(key, who)); },
  };
}

// The sender is taken by value and moved into the lambda, which then owns it.
RestrictionCallback key_rejected_callback(EventSender sender) {
  return [sender = std::move(sender)](kuvo_common::Restriction code) {
    if (code == kuvo_common::kRestrictionAuthRefused) sender.send(key_rejected_event());
  };
}

}  // namespace kuvocore
