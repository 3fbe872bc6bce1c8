#pragma once
// The node-address file: the last good address of every node name, one "name address"
// line each, so that a bring-up can go on when the system resolver is silent. It sits
// beside the cache file (the cache file's extension replaced by "nodes") and is always
// written whole through a temporary sibling and a rename, never in place.
#include <filesystem>
#include <map>
#include <string>

#include "kuvo-common/ip_addr.h"

namespace kuvoengine {

using RememberedNodes = std::map<std::string, kuvo_common::IpAddr>;

// "…/vpn_cache.db" → "…/vpn_cache.nodes".
std::filesystem::path node_file_path(const std::filesystem::path& cache_file);

// The remembered addresses; an unreadable file gives an empty map and damaged lines are
// skipped, without a message.
RememberedNodes load_remembered_nodes(const std::filesystem::path& node_file);

// Writes every entry to "….nodes.tmp" and renames it over the node file. Failures are
// ignored: the file is only a fallback.
void save_remembered_nodes(const std::filesystem::path& node_file, const RememberedNodes& nodes);

}  // namespace kuvoengine
