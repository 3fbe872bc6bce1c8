#pragma once
// Which of the account server's two origins a request tries first, and whether the API
// hosts are still pinned. After the fallback rescued a primary-first request it goes
// first for the next 600 s (remembered in backend.json); after the primary rescued a
// fallback-first one, the primary is first again at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "src/core/clock/client_clock.h"

namespace kuvo_client {

// How long the fallback stays first after it rescued a request.
inline constexpr std::uint64_t kFallbackFirstSecs = 600;

// Wall-clock seconds since 1970; 0 before it.
std::uint64_t unix_now_secs(const Clock& clock);

// backend.json's text as a time: trimmed digits with an optional "+" that fit 64 bits
// and are not later than now + 600; anything else is 0.
std::uint64_t read_backend_time(std::string_view text, std::uint64_t now);

struct Origin {
  std::string host;
  bool primary = false;
  std::string url() const { return "https://" + host; }
};

class OriginState {
 public:
  // `file` is asked for backend.json's path at its first use.
  OriginState(std::function<std::filesystem::path()> file, const Clock& clock);

  // The origins in the order a request tries them.
  std::array<Origin, 2> order(const Origin& primary, const Origin& fallback);
  void remember_working_origin(bool fallback_rescued_primary);

  bool system_resolution_only() const { return system_only_.load(); }
  void set_system_resolution_only() { system_only_.store(true); }

  std::uint64_t fallback_first_time();

 private:
  void ensure_loaded();

  std::function<std::filesystem::path()> file_;
  const Clock& clock_;
  std::once_flag loaded_;
  std::atomic<std::uint64_t> fallback_first_{0};
  std::atomic<bool> system_only_{false};
};

// The process's state over config_dir()/backend.json and the system clock.
OriginState& origin_state();

}  // namespace kuvo_client
