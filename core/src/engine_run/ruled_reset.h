#pragma once
// The reset of ruled applications: every live TCP connection of a process whose
// executable the plan's process rules name is destroyed through socket diagnostics, so
// the application reconnects along the tunnel's routes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/src/engine_run/tcp_table.h"
#include "core/src/plan/route_plan.h"

namespace kuvocore {

inline constexpr std::string_view kResetConnections = "🔁 Сброшено соединений у приложений из правил: {}";

// Whether an executable path is ruled: its file name among the names (ASCII case
// ignored), the path among the paths, or the path inside one of the folders.
bool process_is_ruled(const RoutePlan& plan, std::string_view exe);

// The socket inodes ("socket:[N]" links) in the fd folders of the given processes.
std::unordered_set<std::string> socket_inodes(const std::filesystem::path& proc_root,
                                              std::span<const std::uint32_t> pids);

// A remote address the reset leaves alone: loopback follows no route, and resetting it
// would cut an application's local links.
bool is_loopback_remote(const kuvo_common::IpAddr& remote);

// The socket-diagnostics destroy request for one connection (72 bytes, native order).
std::array<std::uint8_t, 72> destroy_request(const TcpSocketEntry& entry);

// Where the reset reads: the /proc root and the two tables under it.
struct ResetSources {
  std::filesystem::path proc_root = "/proc";
  std::uint32_t own_pid = 0;
};

// The ruled processes' connections that a reset would destroy.
std::vector<TcpSocketEntry> ruled_connections(const RoutePlan& plan, const ResetSources& sources);

// Sends a destroy request per connection; gives how many the kernel ended.
int destroy_connections(std::span<const TcpSocketEntry> entries);

// Destroys the ruled applications' connections and logs how many ended, if any.
void reset_ruled_connections(const RoutePlan& plan);

}  // namespace kuvocore
