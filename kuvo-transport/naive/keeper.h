#pragma once
// The naive client's keeper: warms both slots at start, refills a slot a placement found
// empty, and rotates a connection whose lifetime is over.
#include <asio/awaitable.hpp>
#include <memory>

#include "kuvo-transport/naive/naive_client.h"

namespace kuvo_transport::naive {

// Runs until cancelled.
asio::awaitable<void> naive_keeper(std::shared_ptr<NaiveClient> client);

}  // namespace kuvo_transport::naive
