#pragma once
// The node host names of a configuration tree, and their pinning: each outbound's
// `server` name is replaced by its address before the tree is typed, while the name
// stays on as the TLS server name.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kuvo-common/ip_addr.h"

namespace kuvoengine {

// Node name → the address the bring-up settled on.
using NodeAddressMap = std::map<std::string, kuvo_common::IpAddr>;

// The distinct `server` names of the tree's outbounds, in order of first appearance;
// IP address literals are not names.
std::vector<std::string> node_host_names(const nlohmann::json& tree);

struct PinnedTree {
  std::vector<kuvo_common::IpAddr> node_addresses;  // sorted, without duplicates
  nlohmann::json tree;
};

// Writes the settled addresses into the tree in place of the names.
PinnedTree pin_node_addresses(nlohmann::json tree, const NodeAddressMap& addresses);

// True for an IPv4 address in 198.18.0.0/15, the range of the engine's fake addresses:
// a node never lives there, so such an answer is refused.
bool is_fake_range_address(const kuvo_common::IpAddr& address);

}  // namespace kuvoengine
