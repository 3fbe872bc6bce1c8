#pragma once
// The connection's task: a read loop feeding the session and a write loop handing the
// session what streams, senders and the driver left for it, then writing what it has.
#include <asio/awaitable.hpp>
#include <memory>

#include "kuvo-transport/h2/h2_state.h"

namespace kuvo_transport::h2_detail {

// Runs both loops until the connection ends; then ends it (if nothing did) and drops the
// transport.
asio::awaitable<void> run_io(std::shared_ptr<Core> core);

}  // namespace kuvo_transport::h2_detail
