#pragma once
// Finds the local program that owns a flow's socket through the kernel's socket tables
// (/proc/net/{tcp,udp}[6] → inode → /proc/<pid>/fd → /proc/<pid>/exe), with a short
// list of recently found processes and a small cache of executable paths.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kuvo-net/process/process_info.h"

namespace kuvo_net {

inline constexpr std::size_t kRecentPids = 16;
inline constexpr std::size_t kExeCacheLimit = 256;
inline constexpr std::chrono::seconds kExeCacheLifetime{60};

// One line of a socket table: the local address and port and the socket inode.
struct ProcNetEntry {
  kuvo_common::SocketAddr local;
  std::uint64_t inode = 0;
};
// Nothing for a line that does not parse (the header line included).
std::optional<ProcNetEntry> parse_proc_net_line(std::string_view line);

class ProcessLookup final : public ProcessFinder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProcessLookup(
      std::filesystem::path proc_root = "/proc", Clock now = [] { return std::chrono::steady_clock::now(); });

  // Reads the file system on the calling thread; no lock is held while it does.
  std::optional<ProcessInfo> lookup_flow_process(Network network,
                                                 const kuvo_common::SocketAddr& source) override;

  // Whether an entry of <proc>/<pid>/fd links to exactly `link`.
  bool pid_owns_socket(std::uint32_t pid, std::string_view link) const;

  std::size_t cached_executables() const;

 private:
  std::optional<std::uint64_t> find_inode(Network network, const kuvo_common::SocketAddr& source) const;
  std::optional<std::uint32_t> find_owner(std::string_view link) const;

  struct CachedExe {
    std::chrono::steady_clock::time_point at;
    ProcessInfo info;
  };

  const std::filesystem::path proc_;
  const Clock now_;
  mutable std::mutex recent_lock_;
  std::vector<std::uint32_t> recent_;  // most recent first
  mutable std::mutex cache_lock_;
  std::unordered_map<std::uint32_t, CachedExe> cache_;
};

}  // namespace kuvo_net
