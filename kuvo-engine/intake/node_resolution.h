#pragma once
// Settling the node names at bring-up: a fresh lookup through the system resolver,
// bounded in time, with the remembered addresses of earlier runs as the fallback.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-engine/intake/intake_error.h"
#include "kuvo-engine/intake/node_file.h"
#include "kuvo-engine/intake/node_names.h"

namespace kuvoengine {

// How long the bring-up waits for the system resolver before it takes the remembered
// addresses.
inline constexpr std::chrono::milliseconds kNodeResolveWait{800};

struct NodeLookup {
  std::string name;
  std::optional<kuvo_common::IpAddr> address;  // none: no usable answer

  friend bool operator==(const NodeLookup&, const NodeLookup&) = default;
};
using NodeResolution = std::vector<NodeLookup>;

// Answers of the system resolver for one name, in its order.
using AddressLookup = std::function<std::vector<kuvo_common::IpAddr>(const std::string& name)>;

// The system resolver (getaddrinfo for stream sockets, port 443). Blocks.
std::vector<kuvo_common::IpAddr> system_lookup(const std::string& name);

// Looks every name up, in order: the first IPv4 answer, else the first answer; an
// answer inside the fake-address range counts as none. Blocks; run it on the blocking
// pool. Never fails.
NodeResolution resolve_node_names(const std::vector<std::string>& names,
                                  const AddressLookup& lookup = system_lookup);

// How the wait for the resolution ended.
struct ResolverSilent {};
struct ResolutionFailed {
  std::string text;  // the failure text of the task
};
using ResolutionOutcome = std::variant<NodeResolution, ResolverSilent, ResolutionFailed>;

// Everything of settle_node_addresses after the wait: fresh answers first, then the
// remembered addresses (loaded from the node file before the wait) for the names
// still missing; new or changed answers are saved to the node file. Without a node
// file nothing is written and nothing remembered is used.
std::expected<NodeAddressMap, IntakeError> settle_from_outcome(
    ResolutionOutcome outcome, const std::vector<std::string>& names,
    const std::optional<std::filesystem::path>& node_file, RememberedNodes remembered);

}  // namespace kuvoengine
