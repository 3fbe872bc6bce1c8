#pragma once
// Names a node refused because they are on its own block list, remembered for a while
// so that further connections to them are refused locally at once.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kuvo_net {

inline constexpr std::size_t kBlockListLimit = 512;
inline constexpr std::chrono::seconds kBlockListLifetime{600};

class NodeBlockList {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit NodeBlockList(Clock now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}

  // Records the name or restarts its lifetime; a full list of fresh names records
  // nothing.
  void remember_blocked_name(std::string_view name);
  bool is_blocked_name(std::string_view name);

  std::size_t size() const;

 private:
  Clock now_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> entries_;
};

// Trailing dots removed, ASCII letters lower-cased, every other character kept.
std::string normalize_blocked_name(std::string_view name);

}  // namespace kuvo_net
