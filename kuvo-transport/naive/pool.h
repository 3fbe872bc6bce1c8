#pragma once
// The naive client's connection pool: placing a new stream on one of the two slots'
// connections, filling a slot, parking replaced connections, noticing a suspend.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-transport/naive/naive_client.h"

namespace kuvo_transport::naive {

inline constexpr std::uint64_t kIdleLimitMs = 300000;
inline constexpr std::size_t kParkedKept = 2;

// How long after a liveness probe was asked for a connection still counts as usable.
std::chrono::milliseconds probe_limit(const NaiveConnState& state);
bool conn_usable(NaiveClient& client, const PooledConnection& pooled);

struct PickedConnection {
  NaiveConnection conn;
  std::size_t slot = 0;
  bool pooled = false;  // found in a slot without waiting (probe state may need a look)
};

asio::awaitable<kuvo_common::EngineResult<PickedConnection>> pick_connection(NaiveClient* client);
// Locks slot `index` (waiting) and takes its usable connection or sets up a new one.
asio::awaitable<kuvo_common::EngineResult<PickedConnection>> pick_on_slot(NaiveClient* client,
                                                                          std::size_t index);
// The slot is locked by the caller; the new connection replaces what it held.
asio::awaitable<kuvo_common::EngineResult<NaiveConnection>> fill_slot(NaiveClient* client, NaiveSlot* slot);
asio::awaitable<kuvo_common::EngineResult<void>> warm_slot(NaiveClient* client, std::size_t index);
void park_connection(NaiveClient& client, std::shared_ptr<NaiveConnState> state);
// Before every stream open: after a suspend, probes or closes every connection.
asio::awaitable<void> check_sleep(NaiveClient* client);

// A pooled connection's lifetime under a rotation window.
std::chrono::milliseconds connection_lifetime(std::uint64_t window, std::uint16_t jitter);
void close_connection(NaiveConnState& state);

}  // namespace kuvo_transport::naive
