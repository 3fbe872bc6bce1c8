#pragma once
// The resolver's answer cache: the addresses upstream returned for a name and query
// type, kept for the records' lifetime (at most ten minutes). Bounded by an entry
// count; a full cache drops expired entries first, then the least recently used one.
// Expired entries are otherwise dropped only when looked up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kuvo-common/ip_addr.h"

namespace kuvo_net::dns {

class DnsCache {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // The monotonic clock the cache reads (tests give a manual one).
  using NowFn = std::function<Instant()>;

  // Longest lifetime of an entry, whatever the records said.
  static constexpr std::uint64_t kMaxTtlSeconds = 600;
  // The capacity the resolver gives its cache.
  static constexpr std::size_t kResolverCapacity = 1024;

  struct Hit {
    std::vector<kuvo_common::IpAddr> addresses;
    std::uint32_t remaining_seconds = 0;  // whole seconds left, rounded down
  };

  explicit DnsCache(std::size_t capacity, NowFn now = &std::chrono::steady_clock::now);

  // The addresses and remaining lifetime of a live entry; an expired one is removed.
  std::optional<Hit> cache_lookup(std::string_view name, std::uint16_t qtype);
  // Stores the addresses for ttl seconds (capped at 600); no addresses or a ttl of 0
  // changes nothing.
  void cache_insert(std::string_view name, std::uint16_t qtype, std::vector<kuvo_common::IpAddr> addresses,
                    std::uint64_t ttl);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Key {
    std::string name;
    std::uint16_t qtype;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string>{}(k.name) ^ (std::size_t{k.qtype} * 0x9E3779B97F4A7C15ULL);
    }
  };
  struct Entry {
    std::vector<kuvo_common::IpAddr> addresses;
    Instant expires;
    std::uint64_t last_used = 0;
  };

  // Takes an entry out (under the lock held by the caller).
  std::optional<Entry> cache_remove(const Key& key);
  void make_room(Instant now);

  const std::size_t capacity_;
  const NowFn now_;
  std::atomic<std::uint64_t> tick_{0};
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> map_;
};

}  // namespace kuvo_net::dns
