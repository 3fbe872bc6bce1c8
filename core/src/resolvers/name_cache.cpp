/*
 * Remembers resolved addresses for a limited time; one mutex guards the map, so threads may share
 * a cache.
 */
#include "core/src/resolvers/name_cache.h"

namespace kuvocore {

std::optional<std::string> NameCache::find(const std::string& name) const {
  const std::lock_guard hold(lock_);
  const auto found = entries_.find(name);
  // At an age of exactly 600 s an entry no longer counts. It stays in the map until a new store
  // replaces it.
  if (found == entries_.end() || clock_->now() - found->second.stored >= kNameCacheLife) return std::nullopt;
  return found->second.address;
}

void NameCache::store(const std::string& name, const std::string& address) {
  if (address.empty()) return;
  const std::lock_guard hold(lock_);
  entries_[name] = Entry{address, clock_->now()};
}

}  // namespace kuvocore
