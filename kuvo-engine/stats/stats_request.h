#pragma once
// The counters endpoint's HTTP side without sockets: what a request head asks for,
// and the exact response bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kuvoengine::stats {

inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kMaxPingTargets = 64;

struct Unauthorized {};
struct BadRequest {};
struct NotFound {};
struct WantConnections {};
struct WantPing {
  std::vector<std::string> targets;
};
using StatsRequest = std::variant<Unauthorized, BadRequest, NotFound, WantConnections, WantPing>;

// Reads a request head (already decoded as UTF-8). With a secret, some line must be
// "authorization: Bearer <secret>" (name in any letter case, value trimmed).
StatsRequest parse_stats_request(std::string_view head, std::string_view secret);

// The /ping query's target list: the first "t=" piece, split at ",", empty items
// skipped, at most 64.
std::vector<std::string> ping_targets(std::string_view query);

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};
// "host:port" split at the last colon; the port plain decimal 0..65535.
std::optional<ProbeTarget> parse_probe_target(std::string_view text);

// "HTTP/1.1 <status>", the three fixed header lines, the empty line, the body.
std::string http_response(std::string_view status, std::string_view body);

// The response for a request, given how to produce the two bodies that need the
// instance.
std::string connections_body(std::uint64_t upload, std::uint64_t download);
std::string ping_body(const std::vector<std::int64_t>& results);

}  // namespace kuvoengine::stats
