/*
 * Keeps each refused name with the time it was recorded and tells whether it is still within its
 * lifetime. Recording and asking normalize the name alike, so "Example.COM." and "example.com"
 * share one entry.
 */
#include "kuvo-net/blocklist/node_block_list.h"

namespace kuvo_net {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using std::chrono::steady_clock;

bool expired(steady_clock::time_point recorded, steady_clock::time_point now) {
  // Whole seconds are compared: after 599.9 s the age counts as 599 and the entry holds, at 600 s
  // it has expired.
  return now >= recorded && duration_cast<seconds>(now - recorded) >= kBlockListLifetime;
}

}  // namespace

std::string normalize_blocked_name(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

void NodeBlockList::remember_blocked_name(std::string_view name) {
  std::lock_guard lock(lock_);
  const auto now = now_();
  // The sweep over all entries is made only once 512 are held; below that, an expired entry stays
  // until its name is asked for.
  if (entries_.size() > kBlockListLimit - 1) {
    std::erase_if(entries_, [&](const auto& e) { return expired(e.second, now); });
    if (entries_.size() > kBlockListLimit - 1) return;
  }
  entries_.insert_or_assign(normalize_blocked_name(name), now);
}

bool NodeBlockList::is_blocked_name(std::string_view name) {
  const std::string key = normalize_blocked_name(name);
  std::lock_guard lock(lock_);
  if (entries_.empty()) return false;
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const auto now = now_();
  if (it->second > now) return true;  // the clock cannot be compared: keep the entry
  if (expired(it->second, now)) {
    entries_.erase(it);
    return false;
  }
  return true;
}

std::size_t NodeBlockList::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

}  // namespace kuvo_net
