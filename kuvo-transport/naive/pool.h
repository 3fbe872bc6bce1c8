#pragma once
// The naive client's connection pool: two slots for HTTP/2 connections to the node, the
// connections set aside from them while their streams finish, what the node's replies
// say (padding type, rotation window), and the rotation of connections by age.
//
//   take    places a new stream on one of the slots' connections (filling a slot when
//           none is usable); take_on_slot is its slow path on one slot
//   park    sets a connection aside, closing the oldest quiet ones beyond two
//   rotate  replaces the connection a placement found too old (the keeper's wake-up B)
//   check   before every stream open: after a suspend, probes or closes every connection
//
// Each slot has its own lock, held across a whole set-up if need be; everything else
// here is an atomic or a short lock. The keeper (keeper.h) waits on `wake_check` and
// `wake_rotate`.
#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-transport/naive/naive_slot.h"
#include "kuvo-transport/naive/node_hints.h"

namespace kuvo_transport::naive {

class NaiveClient;

inline constexpr std::uint64_t kIdleLimitMs = 300000;
inline constexpr std::size_t kParkedKept = 2;
inline constexpr std::size_t kSlots = 2;

// How long after a liveness probe was asked for a connection still counts as usable.
std::chrono::milliseconds probe_limit(const NaiveConnState& state);
// A pooled connection's lifetime under a rotation window.
std::chrono::milliseconds connection_lifetime(std::uint64_t window, std::uint16_t jitter);
void close_connection(NaiveConnState& state);

struct PickedConnection {
  NaiveConnection conn;
  std::size_t slot = 0;
  bool pooled = false;  // found in a slot without waiting (probe state may need a look)
};

class NaivePool {
 public:
  // `client` owns the pool and outlives it.
  explicit NaivePool(NaiveClient& client);

  asio::awaitable<kuvo_common::EngineResult<PickedConnection>> take();
  // Locks slot `index` (waiting) and takes its usable connection or sets up a new one.
  asio::awaitable<kuvo_common::EngineResult<PickedConnection>> take_on_slot(std::size_t index);
  // Fills slot `index` unless it holds a usable connection.
  asio::awaitable<kuvo_common::EngineResult<void>> warm(std::size_t index);
  void park(std::shared_ptr<NaiveConnState> state);
  asio::awaitable<void> rotate();
  asio::awaitable<void> check();

  bool usable(const PooledConnection& pooled) const;

  NodeHints& hints() { return hints_; }
  NaiveSlot& slot(std::size_t index) { return slots_[index]; }
  kuvo_common::runtime::Notify& wake_check() { return wake_check_; }
  kuvo_common::runtime::Notify& wake_rotate() { return wake_rotate_; }
  bool rotating() const { return rotating_.load(); }
  std::size_t rotation_index() const { return rotation_index_.load() % kSlots; }
  // The parked connections that still exist, oldest first.
  std::vector<std::shared_ptr<NaiveConnState>> parked();

 private:
  // The slot is locked by the caller; the new connection replaces what it held.
  asio::awaitable<kuvo_common::EngineResult<NaiveConnection>> fill(NaiveSlot* slot);
  NaiveConnection lend(PooledConnection& pooled);
  PooledConnection pooled_now(NaiveConnection conn);
  void ask_rotation(std::size_t index, const PooledConnection& pooled);

  NaiveClient& client_;
  std::array<NaiveSlot, kSlots> slots_;
  NodeHints hints_;
  std::atomic<std::uint64_t> placement_{0};
  kuvo_common::runtime::Notify wake_check_;   // the keeper checks the slots
  kuvo_common::runtime::Notify wake_rotate_;  // the keeper rotates `rotation_index_`
  std::atomic<std::uint64_t> rotation_index_{0};
  std::atomic<bool> rotating_{false};

  // Connections taken out of their slot whose streams may still run, oldest first.
  std::mutex parked_mutex_;
  std::vector<std::weak_ptr<NaiveConnState>> parked_;

  // Boot-time and monotonic readings of the latest stream open, for telling a suspend.
  std::mutex sleep_mutex_;
  std::uint64_t sleep_boot_ms_ = 0;
  kuvo_common::runtime::Clock::Instant sleep_mono_;
};

}  // namespace kuvo_transport::naive
