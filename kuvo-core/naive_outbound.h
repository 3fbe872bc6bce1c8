#pragma once
// A naive outbound's shared client: the TLS client configuration its connections share,
// the handshake over it, and the cdn channel when the outbound goes through an edge.
#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-core/build/build_context.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive_settings.h"

namespace kuvo_core {

// The client runs its connections on `context.executor` and times them on
// `context.clock` (the system's when none); it makes no connection yet.
kuvo_common::EngineResult<std::shared_ptr<kuvo_transport::naive::NaiveClient>> make_naive_client(
    const kuvo_transport::NaiveSettings& settings, const BuildContext& context);

}  // namespace kuvo_core
