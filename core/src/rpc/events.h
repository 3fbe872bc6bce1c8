#pragma once
// The events the service raises unasked, and the callbacks that queue them.
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/engine_run/restriction_hook.h"
#include "core/src/events/event_channel.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {

nlohmann::json state_event(TunnelState state, const std::string& msg);
nlohmann::json problem_event(const std::string& key, const std::string& who);
nlohmann::json need_restart_event();
nlohmann::json key_rejected_event();

// The VPN side's three callbacks, each with a sender of its own.
VpnEvents queued_vpn_events(const EventSender& sender);

// Raises `key_rejected` for a refused key; every other code passes silently.
RestrictionCallback key_rejected_callback(EventSender sender);

}  // namespace kuvocore
