#pragma once
// The two looks through the tunnel that the watchdog takes: the engine's received-bytes
// total, and a plain request to a well-known address that the system routes through
// the tunnel while it is up.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/vpn/vpn_service.h"

namespace kuvocore::diagnostics {

// The engine's downloadTotal; nothing when no engine runs or its counters do not
// answer. The worker lock is held only to copy the control client out.
std::optional<std::uint64_t> tunnel_download_total(VpnService& vpn);

// Whether `address` (an IPv4 literal) answers a plain HEAD request on `port` with a
// text that begins with "HTTP/".
bool https_reachable(std::string_view address, std::uint16_t port);

// The same for the build's check address on port 443.
bool https_reachable();

}  // namespace kuvocore::diagnostics
