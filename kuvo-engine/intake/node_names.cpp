/*
 * Works on the raw JSON tree in two passes that callers run around the lookup: one collects the
 * host names to resolve, the other puts the found addresses back. Both go through server_of, so
 * elements without a usable text `server` are passed over instead of causing an error. Address
 * literals need no lookup, yet the second pass still lists them among the node addresses.
 */
#include "kuvo-engine/intake/node_names.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "kuvo-common/log.h"

namespace kuvoengine {
namespace {

constexpr kuvo_common::Logger kNamesLog{"kuvoengine::resolve"};

// The `server` text of an outbound element, when it is a non-empty text.
std::optional<std::string> server_of(const nlohmann::json& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  const auto it = outbound.find("server");
  if (it == outbound.end() || !it->is_string()) return std::nullopt;
  std::string server = it->get<std::string>();
  if (server.empty()) return std::nullopt;
  return server;
}

// The pointer leads into `tree` and is valid only while that tree lives unchanged; null means
// there is no outbounds array.
const nlohmann::json* outbounds_of(const nlohmann::json& tree) {
  if (!tree.is_object()) return nullptr;
  const auto it = tree.find("outbounds");
  if (it == tree.end() || !it->is_array()) return nullptr;
  return &*it;
}

bool has_server_name(const nlohmann::json& outbound) {
  const auto tls = outbound.find("tls");
  if (tls == outbound.end() || !tls->is_object()) return false;
  const auto name = tls->find("server_name");
  return name != tls->end() && name->is_string() && !name->get_ref<const std::string&>().empty();
}

}  // namespace

bool is_fake_range_address(const kuvo_common::IpAddr& address) {
  return address.is_v4() && (address.v4_value() & 0xfffe0000u) == 0xc6120000u;  // 198.18.0.0/15
}

std::vector<std::string> node_host_names(const nlohmann::json& tree) {
  std::vector<std::string> names;
  const nlohmann::json* outbounds = outbounds_of(tree);
  if (!outbounds) return names;
  for (const auto& outbound : *outbounds) {
    auto server = server_of(outbound);
    if (!server || kuvo_common::IpAddr::parse(*server)) continue;
    // A linear search keeps the order of first appearance, which a sorted set would lose.
    if (std::find(names.begin(), names.end(), *server) == names.end()) names.push_back(std::move(*server));
  }
  return names;
}

PinnedTree pin_node_addresses(nlohmann::json tree, const NodeAddressMap& addresses) {
  PinnedTree pinned;
  if (tree.is_object()) {
    const auto outbounds = tree.find("outbounds");
    if (outbounds != tree.end() && outbounds->is_array()) {
      for (auto& outbound : *outbounds) {
        const auto server = server_of(outbound);
        if (!server) continue;
        if (const auto literal = kuvo_common::IpAddr::parse(*server)) {
          pinned.node_addresses.push_back(*literal);
          continue;
        }
        const auto found = addresses.find(*server);
        if (found == addresses.end()) {
          // The outbound keeps its name in the tree and adds nothing to the address list.
          kNamesLog.warn("имя ноды «{}» не разрешилось", *server);
          continue;
        }
        pinned.node_addresses.push_back(found->second);
        // A server name set in the configuration is kept; an absent, empty or non-text one is
        // replaced by the host name.
        if (!has_server_name(outbound)) {
          if (!outbound.contains("tls")) outbound["tls"] = nlohmann::json{{"enabled", true}};
          auto& tls = outbound["tls"];
          if (tls.is_object()) tls["server_name"] = *server;  // null or another kind gets none
        }
        outbound["server"] = found->second.to_string();
      }
    }
  }
  // Sorting comes first because std::unique drops only neighbouring duplicates; two outbounds on
  // one node then leave a single entry.
  std::sort(pinned.node_addresses.begin(), pinned.node_addresses.end());
  pinned.node_addresses.erase(std::unique(pinned.node_addresses.begin(), pinned.node_addresses.end()),
                              pinned.node_addresses.end());
  pinned.tree = std::move(tree);
  return pinned;
}

}  // namespace kuvoengine
