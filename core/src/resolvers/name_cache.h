#pragma once
// Host names resolved before, each kept for 600 s from when it was stored.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/clock/wait_clock.h"

namespace kuvocore {

inline constexpr std::chrono::seconds kNameCacheLife{600};

class NameCache {
 public:
  explicit NameCache(std::shared_ptr<WaitClock> clock) : clock_(std::move(clock)) {}

  // The address stored for exactly `name` while younger than kNameCacheLife.
  std::optional<std::string> find(const std::string& name) const;
  // Stores a non-empty address with the current time; replaces what was there.
  void store(const std::string& name, const std::string& address);

 private:
  struct Entry {
    std::string address;
    WaitClock::TimePoint stored;
  };
  std::shared_ptr<WaitClock> clock_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kuvocore
