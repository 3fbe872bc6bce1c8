#pragma once
// A full bring-up for a connect order: the previous run ends, the link becomes the
// engine document and the engine starts on it, with one more try when that can help.
#include <filesystem>
#include <memory>

#include "core/src/engine_run/run_environment.h"
#include "core/src/vpn/order_reply.h"
#include "core/src/vpn/vpn_order.h"

namespace kuvocore {

class VpnService;

inline constexpr std::string_view kDocumentName = "vpn_config.json";

// The engine document of every run, in the service's data folder.
std::filesystem::path document_path(const RunEnvironment& env);

// A newer order waiting is looked for only before the link is read, after the node's
// names were resolved, inside the engine start and before the retry; the failure report
// stays silent while one waits.
OrderReply bring_up_tunnel(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                           const VpnOrder& order);

}  // namespace kuvocore
