#pragma once
// The delay to a node measured directly, while no engine runs: one round trip of the TLS
// exchange (client hello out, first server bytes in), whatever the handshake's outcome.
#include <cstdint>
#include <string_view>

#include <openssl/ssl.h>

namespace kuvocore::diagnostics {

inline constexpr std::int64_t kDelayFailed = -1;

// `target` is "host:port" with an optional "/server-name". Milliseconds, or kDelayFailed;
// a refused connection gives the time until the refusal. `context` is shared by every
// probe of one request and only read.
std::int64_t probe_node_delay(std::string_view target, SSL_CTX* context);

}  // namespace kuvocore::diagnostics
