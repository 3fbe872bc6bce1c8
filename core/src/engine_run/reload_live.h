#pragma once
// A reload order: the running engine takes a new document without dropping the tunnel;
// without a running engine, or when the swap fails, the tunnel is brought up anew.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/engine_run/run_environment.h"
#include "core/src/process/process_kit.h"
#include "core/src/vpn/order_reply.h"
#include "core/src/vpn/vpn_order.h"

namespace kuvocore {

class VpnService;

OrderReply reload_live(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                       const VpnOrder& order);

// The reload command line for the engine: {"cmd":"reload","config":PATH} and a line feed;
// nothing when the path is not UTF-8 (a JSON text could only name another path).
std::optional<std::string> reload_command(std::string_view config_path);

// Writes all of `bytes`, retrying interrupted writes; false on an error or a write that
// took nothing.
bool write_whole(const Fd& fd, std::string_view bytes);

}  // namespace kuvocore
