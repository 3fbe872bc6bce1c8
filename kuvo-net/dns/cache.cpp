/*
 * Entries live in one hash map guarded by a mutex, with expiry read from the injected clock. An
 * insert and each hit stamp the entry with a number from a rising tick counter, and when an insert
 * finds the map full, those stamps decide which live entry gives way. Expiry is tested on lookup
 * and when room is needed.
 */
#include "kuvo-net/dns/cache.h"

#include <algorithm>
#include <limits>

namespace kuvo_net::dns {

DnsCache::DnsCache(std::size_t capacity, NowFn now) : capacity_(capacity), now_(std::move(now)) {}

std::optional<DnsCache::Hit> DnsCache::cache_lookup(std::string_view name, std::uint16_t qtype) {
  const std::uint64_t tick = tick_.fetch_add(1, std::memory_order_relaxed);
  const Key key{std::string(name), qtype};
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  const Instant now = now_();
  if (now >= it->second.expires) {
    cache_remove(key);
    return std::nullopt;
  }
  it->second.last_used = tick;
  // The cast truncates: 1.9 s left is reported as 1, and a live entry in its last second as 0.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now).count();
  const auto cap = std::numeric_limits<std::uint32_t>::max();
  return Hit{it->second.addresses,
             static_cast<std::uint64_t>(left) > cap ? cap : static_cast<std::uint32_t>(left)};
}

void DnsCache::cache_insert(std::string_view name, std::uint16_t qtype,
                            std::vector<kuvo_common::IpAddr> addresses, std::uint64_t ttl) {
  if (addresses.empty() || ttl == 0) return;
  ttl = std::min(ttl, kMaxTtlSeconds);
  const std::uint64_t tick = tick_.fetch_add(1, std::memory_order_relaxed);
  Key key{std::string(name), qtype};
  std::lock_guard lock(mutex_);
  const Instant now = now_();
  if (map_.size() >= capacity_) make_room(now);
  Entry& entry = map_[std::move(key)];
  entry.addresses = std::move(addresses);
  entry.expires = now + std::chrono::seconds(ttl);
  entry.last_used = tick;
}

std::size_t DnsCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

std::optional<DnsCache::Entry> DnsCache::cache_remove(const Key& key) {
  auto node = map_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void DnsCache::make_room(Instant now) {
  // A live entry is given up only if the map is still full after this. The empty check keeps end()
  // from reaching erase when the capacity is 0.
  std::erase_if(map_, [now](const auto& kv) { return kv.second.expires <= now; });
  if (map_.size() < capacity_ || map_.empty()) return;
  auto oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
    return a.second.last_used < b.second.last_used;
  });
  map_.erase(oldest);
}

}  // namespace kuvo_net::dns
