#pragma once
// Loop protection for systems with systemd-resolved: when it lists DNS servers for the
// tunnel's link, the registration is reverted, so that the system's own lookups never
// go round through the tunnel's resolver.
#include <chrono>
#include <functional>
#include <string_view>

#include "core/src/resolvers/resolvectl_run.h"

namespace kuvocore {

inline constexpr std::string_view kTunnelLink = "kuvotun";

// Sleeps the given time; true when the run stopped meanwhile.
using StoppableSleep = std::function<bool(std::chrono::milliseconds)>;

// Three attempts, 0.5, 2.5 and 7.5 s after the start; each asks `resolvectl dns kuvotun`
// and reverts the link when servers are listed. A stop ends it at once, silently.
void drop_resolved_registration(const ProgramRunner& resolvectl, const StoppableSleep& sleep);

// Whether `resolvectl dns` output lists servers: text after its first ":", trimmed.
bool lists_servers(std::string_view output);

}  // namespace kuvocore
