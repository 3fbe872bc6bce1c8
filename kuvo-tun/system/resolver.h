#pragma once
// Handing the system's name lookups to the tunnel interface and taking them back,
// through systemd-resolved's resolvectl, with resolvconf as the fallback.
#include <optional>
#include <string>
#include <string_view>

#include "kuvo-common/ip_addr.h"

namespace kuvo_tun {

// The resolvconf program, looked up as every helper is (find_helper); nothing when
// there is none.
std::optional<std::string> find_resolvconf();

// Makes `iface` the system's DNS route for every domain, with `dns` as its server.
// Failures fall back to resolvconf and end in a warning; the tunnel stays up.
void hand_over_system_dns(std::string_view iface, const kuvo_common::IpAddr& dns);

// Takes back whatever the engine set for `iface`; outcomes are not looked at.
void revert_system_dns(std::string_view iface);

}  // namespace kuvo_tun
