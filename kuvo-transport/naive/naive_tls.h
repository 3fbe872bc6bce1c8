#pragma once
// The naive client's TLS step on the engine's browser-like TLS client: the client
// configuration an outbound shares, and the handshake that counts the socket's bytes
// in the connection's activity record.
#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive_settings.h"

namespace kuvo_tls {
class TlsClientConfig;
}

namespace kuvo_transport::naive {

// ALPN "h2" then "http/1.1", ALPS for "h2", the REALITY state from the keys when set,
// the outbound's insecure flag, session resumption on.
kuvo_common::EngineResult<std::shared_ptr<const kuvo_tls::TlsClientConfig>> naive_tls_config(
    const NaiveSettings& settings);

// The TLS step of `NaiveClient` over `config`; `clock` (outliving the step) stamps the
// activity record.
TlsConnect naive_tls_connect(std::shared_ptr<const kuvo_tls::TlsClientConfig> config,
                             kuvo_common::runtime::Clock* clock);

}  // namespace kuvo_transport::naive
