#pragma once
// Bringing the tunnel up. This build reads and types the document and starts resolving
// the node names; creating the interface comes next, and the node settling
// (settle_node_stage) follows it.
#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-engine/resolve/node_settle.h"
#include "kuvo-engine/status.h"

namespace kuvoengine {

inline constexpr std::string_view kDefaultInterfaceName = "kuvotun";

// A failed bring-up: the kind and text of its failure status line.
struct StartFailure {
  ReportKind kind;
  std::string text;

  friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

struct TunnelSettings {
  std::uint32_t mtu = 0;
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 0;
};

// What reading the document leaves for the later steps of the bring-up.
struct DocumentStage {
  nlohmann::json tree;  // as read: node names not pinned yet
  std::vector<std::string> node_names;
  NodeResolutionTask resolution;  // already running on the blocking pool
  TunnelSettings settings;
  std::string interface_name;
  bool auto_route = false;
  std::optional<std::filesystem::path> node_file;  // only with an enabled cache file
};

class StageTimer;

// Reads the document, starts resolving its node names (also when there are none) and
// types a copy of it; marks the stage "разбор конфига".
asio::awaitable<std::expected<DocumentStage, StartFailure>> read_document_stage(
    std::string path, StageTimer& timer, AddressLookup lookup = system_lookup);

// Settles the node names that read_document_stage started resolving: fresh answers,
// else the remembered ones, waiting at most kNodeResolveWait from this call; marks the
// stage "имена нод". A failure is of kind "create". The bring-up calls it once the
// interface exists, so that the lookup runs while the interface is made.
asio::awaitable<std::expected<NodeAddressMap, StartFailure>> settle_node_stage(
    DocumentStage& stage, StageTimer& timer, kuvo_common::runtime::Clock& clock);

// The whole bring-up as far as this build goes.
asio::awaitable<std::expected<void, StartFailure>> start_tunnel(std::string path,
                                                                kuvo_common::runtime::Clock& clock);

}  // namespace kuvoengine
