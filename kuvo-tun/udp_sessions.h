#pragma once
// The UDP session table of the stack task: one entry per (client, destination) socket
// address pair, holding the sending end of the session's datagram channel and its last
// activity. Bounded at 512 sessions; idle ones go after 120 s. Runs only on the stack
// task, so no locks. `Sender` is the channel's sending end; the table only asks it
// whether the receiving flow task has gone (is_closed()).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <unordered_map>

#include "kuvo-common/ip_addr.h"

namespace kuvo_tun {

struct UdpSessionKey {
  kuvo_common::SocketAddr client;
  kuvo_common::SocketAddr destination;
  friend bool operator==(const UdpSessionKey&, const UdpSessionKey&) = default;
};

// Keyed with a random seed per table so that clients cannot aim at one bucket.
struct UdpSessionKeyHash {
  std::size_t seed = std::random_device{}();
  std::size_t operator()(const UdpSessionKey& key) const noexcept {
    std::size_t h = seed;
    h ^= std::hash<kuvo_common::SocketAddr>{}(key.client) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<kuvo_common::SocketAddr>{}(key.destination) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

template <class Sender>
class UdpSessionTable {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMaxSessions = 512;
  static constexpr std::chrono::seconds kIdleLimit{120};

  struct Entry {
    Sender sender;
    Instant last_activity;
  };

  explicit UdpSessionTable(Instant now) : last_sweep_(now) {}

  Entry* find(const UdpSessionKey& key) {
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : &it->second;
  }

  void remove(const UdpSessionKey& key) { sessions_.erase(key); }

  // Records a new session, first evicting the least recently active one when full.
  void insert(const UdpSessionKey& key, Sender sender, Instant now) {
    sessions_.erase(key);
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.last_activity < oldest->second.last_activity) oldest = it;
      }
      sessions_.erase(oldest);  // dropping its sender ends the session's channel
    }
    sessions_.emplace(key, Entry{std::move(sender), now});
    if (!next_expiry_ || *next_expiry_ > now + kIdleLimit) next_expiry_ = now + kIdleLimit;
  }

  // Removes idle and abandoned sessions; at most once per whole second, since it walks
  // the whole table.
  void sweep(Instant now) {
    if (now < last_sweep_ || now - last_sweep_ < std::chrono::seconds(1)) return;
    last_sweep_ = now;
    next_expiry_.reset();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto idle =
          now < it->second.last_activity
              ? std::chrono::seconds(0)
              : std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_activity);
      if (it->second.sender.is_closed() || idle >= kIdleLimit) {
        it = sessions_.erase(it);
        continue;
      }
      const Instant expiry = it->second.last_activity + kIdleLimit;
      if (!next_expiry_ || expiry < *next_expiry_) next_expiry_ = expiry;
      ++it;
    }
  }

  std::size_t size() const { return sessions_.size(); }
  std::optional<Instant> next_expiry() const { return next_expiry_; }
  Instant last_sweep() const { return last_sweep_; }

 private:
  std::unordered_map<UdpSessionKey, Entry, UdpSessionKeyHash> sessions_;
  std::optional<Instant> next_expiry_;
  Instant last_sweep_;
};

}  // namespace kuvo_tun
