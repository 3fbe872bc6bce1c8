#pragma once
// The resolver steps of a bring-up and a live reload, and the two DNS threads of a run,
// as the service runs them on the system's own files, routes and programs.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/vpn/worker_state.h"

namespace kuvocore {

class VpnService;
struct RunEnvironment;

// Pins the node's and the CDN's addresses into the outbound (DNS-over-HTTPS first).
void pre_resolve_link(nlohmann::json& outbound);

// The upstream resolver the engine asks for direct names when the system only names a
// local stub; empty otherwise.
std::string choose_pinned_resolver();

// Whether the pinned resolver is still among the system's.
bool resolver_still_present(std::string_view resolver);

// The first upstream resolver among the system's that answers; empty when none.
std::string find_upstream_resolver();

// The systemd-resolved registration check of a run, on a thread of its own.
void start_registration_check(std::shared_ptr<VpnService> vpn, RunStopFlag stop,
                              std::shared_ptr<const RunEnvironment> env, std::string resolvectl);

// The system-DNS watcher of a run that pinned `resolver`, on a thread of its own.
void start_dns_watcher(std::shared_ptr<VpnService> vpn, RunStopFlag stop,
                       std::shared_ptr<const RunEnvironment> env, std::string resolver);

}  // namespace kuvocore
