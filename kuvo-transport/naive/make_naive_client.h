#pragma once
// A naive outbound's shared client: the TLS client configuration its connections share,
// the handshake over it, and the cdn channel when the outbound goes through an edge.
#include <asio/any_io_executor.hpp>
#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive_settings.h"

namespace kuvo_transport::naive {

// The client runs its connections on `executor` and times them on `clock` (the system's
// when null; else outliving the client); it makes no connection yet.
kuvo_common::EngineResult<std::shared_ptr<NaiveClient>> make_naive_client(const NaiveSettings& settings,
                                                                          asio::any_io_executor executor,
                                                                          kuvo_common::runtime::Clock* clock);

}  // namespace kuvo_transport::naive
