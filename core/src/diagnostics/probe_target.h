#pragma once
// What the diagnostics probe outside the tunnel, chosen from the proxy outbound after
// its names were resolved: the node (or its CDN front) as a socket address with the
// name its TLS handshake sends, or the reason why nothing is probed.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kuvo-common/ip_addr.h"

namespace kuvocore::diagnostics {

struct ProbeAddress {
  kuvo_common::SocketAddr address;
  std::string server_name;  // empty: the handshake names the address

  friend bool operator==(const ProbeAddress&, const ProbeAddress&) = default;
};

// A reason text, or the address to probe.
using ProbeTarget = std::variant<std::string, ProbeAddress>;

// Only the TCP-borne node protocols are probed; a name left unresolved is not.
ProbeTarget choose_probe_target(const nlohmann::json& outbound);

}  // namespace kuvocore::diagnostics
