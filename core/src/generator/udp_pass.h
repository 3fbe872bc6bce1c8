#pragma once
// The last pass over the route rules: UDP towards the node is refused before the rule
// that would send it there, so applications fall back to TCP, which every node
// transport carries. Only QUIC is refused when the node carries UDP; all UDP when not.
#include <nlohmann/json.hpp>

namespace kuvocore::generator {

// True when the outbound's transport relays UDP: any string `type` but "naive", and
// naive only with `udp_over_tcp` {"enabled": true}.
bool node_carries_udp(const nlohmann::json& outbound);

// Every rule whose `outbound` is "proxy" gets its refusal twin right before it; in
// everywhere mode a closing refusal follows the last rule.
nlohmann::json apply_udp_pass(const nlohmann::json& rules, bool carries_udp, bool everywhere);

}  // namespace kuvocore::generator
