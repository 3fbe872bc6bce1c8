#pragma once
// What the service measures for each location: a probe target read from the location's
// share link, and the measured values of its answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuvo_client {

// The query parameter `name` of a share link, trimmed; empty when absent.
std::string link_query_param(std::string_view link, std::string_view name);

struct HostPort {
  std::string host;
  std::uint16_t port = 443;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// The link's authority as host and port (443 when absent or unreadable).
HostPort link_host_port(std::string_view link);

// "host:port/sni", or "cdn:443/cdn" for a link through a CDN; none for a blank link.
std::optional<std::string> ping_target(std::string_view link);

// The answer's "ms" values, -1 for anything that is not a fitting integer, padded with
// -1 to `count`.
std::vector<std::int64_t> ping_values(const nlohmann::json& result, const std::string& error,
                                      std::size_t count);

}  // namespace kuvo_client
