#pragma once
// A failed order told to the user: the state event and its log line, unless a newer
// order waits and will report for itself.
#include <optional>
#include <string>
#include <string_view>

#include "core/src/vpn/order_reply.h"

namespace kuvocore {

class VpnService;

// The service's own executable path, nothing when it cannot be read.
std::optional<std::string> own_exe_path();

// Emits "❌ " + prefix + the user's text as the disconnected state (and logs it) when no
// newer order waits; the failure keeps the unchanged message for the toast.
TunnelFailure report_failure(VpnService& vpn, std::string_view prefix, std::string kind, std::string message);

}  // namespace kuvocore
