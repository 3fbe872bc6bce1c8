#pragma once
// The direct probe of the node outside the tunnel: a TCP connection and a TLS
// handshake, each classified by how it failed.
#include "core/src/diagnostics/probe_outcome.h"
#include "core/src/diagnostics/probe_target.h"

namespace kuvocore::diagnostics {

ProbeOutcome probe_node_direct(const ProbeTarget& target);

}  // namespace kuvocore::diagnostics
