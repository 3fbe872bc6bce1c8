#pragma once
// The host, port and query values of a share link, read as the node probes read them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kuvo_client {

// The trimmed value of query parameter `name` (case-sensitive, no decoding), or empty.
std::string link_query_param(std::string_view link, std::string_view name);
// Host (brackets trimmed) and port (443 when absent or unusable) of the authority.
std::pair<std::string, std::uint16_t> link_host_port(std::string_view link);

}  // namespace kuvo_client
