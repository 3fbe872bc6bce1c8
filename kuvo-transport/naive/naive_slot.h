#pragma once
// One of a naive client's two places for an HTTP/2 connection to the node, and what a
// connection in it carries.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/async_mutex.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/h2/h2_connection.h"
#include "kuvo-transport/naive/conn_state.h"

namespace kuvo_transport::naive {

// A set-up connection: what opens its streams and what its driver shares.
struct NaiveConnection {
  H2RequestSender sender;
  std::shared_ptr<NaiveConnState> state;
};

struct PooledConnection {
  NaiveConnection conn;
  kuvo_common::runtime::Clock::Instant created;  // restarted when a rotation of it fails
  std::uint64_t last_used = 0;                   // boot-time milliseconds
  std::uint16_t jitter = 0;                      // 0..999, spreads rotation times
};

struct SlotFailure {
  kuvo_common::runtime::Clock::Instant at;
  kuvo_common::EngineError error;
};

struct NaiveSlot {
  // Held by whoever inspects or changes `connection`, across a whole set-up if need be.
  kuvo_common::runtime::AsyncMutex lock;
  std::optional<PooledConnection> connection;
  std::mutex failure_mutex;
  std::optional<SlotFailure> last_failure;
};

}  // namespace kuvo_transport::naive
