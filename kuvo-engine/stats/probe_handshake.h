#pragma once
// The /ping handshake on the engine's browser-like TLS client.
#include "kuvo-engine/stats/stats_server.h"

namespace kuvoengine::stats {

// Each call builds one configuration for one /ping request: application settings and
// ALPN for "h2" and "http/1.1", no verification, no resumption, no REALITY.
ProbeHandshakeFactory tls_probe_handshakes();

}  // namespace kuvoengine::stats
