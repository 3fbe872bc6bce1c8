#pragma once
// The TLS step of the cdn edge connection: the browser-like client with ALPN "h2"
// alone, application settings for "h2", verification of the edge's name against the
// program's roots, session resumption, no pin.
#include <openssl/base.h>

#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-tls/tls_client_config.h"
#include "kuvo-transport/cdn/edge_connection.h"

namespace kuvo_transport::cdn {

// `roots`: the program's roots when null (the embedded ones, and the test root in the
// test-only engine build); tests pass their own.
kuvo_common::EngineResult<std::shared_ptr<const kuvo_tls::TlsClientConfig>> build_edge_tls_client(
    X509_STORE* roots = nullptr);

EdgeTlsConnect edge_tls_connect(std::shared_ptr<const kuvo_tls::TlsClientConfig> config);

}  // namespace kuvo_transport::cdn
