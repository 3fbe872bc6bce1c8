#pragma once
// The task that keeps one naive connection: it answers liveness probes with PINGs,
// folds the answers into the round-trip time, and ends the connection when the node
// stays silent after a PING, when the connection fails, or when the pool asks.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/h2/driven_connection.h"
#include "kuvo-transport/naive/conn_state.h"

namespace kuvo_transport::naive {

// How long to wait for the answer to a PING.
std::chrono::milliseconds pong_wait(std::uint32_t rtt_ms, bool via_cdn, std::chrono::nanoseconds min_wait);

// `clock` outlives the driver (it is the engine's clock, or a test's).
asio::awaitable<void> naive_conn_driver(std::unique_ptr<DrivenConnection> conn,
                                        kuvo_common::runtime::Receiver<PingRequest> pings,
                                        std::shared_ptr<NaiveConnState> state,
                                        kuvo_common::runtime::Clock* clock);

}  // namespace kuvo_transport::naive
