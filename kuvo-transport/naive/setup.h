#pragma once
// Setting up one HTTP/2 connection to the naive node: one attempt, a second one raced
// against it when the first is slow, the HTTP/2 handshake on the winner, its driver
// started; consecutive failures pause further set-ups for a short random while.
#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-transport/h2/h2_connection.h"
#include "kuvo-transport/naive/conn_state.h"
#include "kuvo-transport/naive/naive_client.h"

namespace kuvo_transport::naive {

struct SetupAttempt {
  // Time from the start until the transport was connected, in nanoseconds; -1 = not yet.
  std::atomic<std::int64_t> connect_time_ns{-1};
  std::shared_ptr<ConnActivity> activity;
  kuvo_common::runtime::Clock::Instant started;
};

std::shared_ptr<SetupAttempt> new_attempt(NaiveClient& client);
bool is_fatal_setup_error(const kuvo_common::EngineError& error);

// The client outlives every set-up it runs (the pool owns it).
asio::awaitable<kuvo_common::EngineResult<TlsSession>> connect_attempt(NaiveClient* client,
                                                                       std::shared_ptr<SetupAttempt> attempt);
asio::awaitable<kuvo_common::EngineResult<NaiveConnection>> naive_h2_handshake(
    NaiveClient* client, TlsSession session, std::shared_ptr<SetupAttempt> attempt);
asio::awaitable<kuvo_common::EngineResult<NaiveConnection>> establish_connection(NaiveClient* client);

}  // namespace kuvo_transport::naive
