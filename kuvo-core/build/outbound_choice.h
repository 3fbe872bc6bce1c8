#pragma once
// Which handler a node outbound becomes: the transports build their own clients; the
// instance build only picks the kind and hands over where the client runs.
#include "kuvo-common/engine_error.h"
#include "kuvo-core/build/build.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_core {

// A node gets its client, run on `context.executor` and timed on `context.clock` or the
// system's.
kuvo_common::EngineResult<kuvo_transport::OutboundHandler> node_handler(const NodeSettings& settings,
                                                                        const BuildContext& context);

}  // namespace kuvo_core
