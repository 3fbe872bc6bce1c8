#pragma once
// The TLS client of the checks made outside the tunnel: TLS 1.2 and later, verifying
// neither the chain nor the name, since only whether and how fast a handshake gets
// through matters there, never what is said after it.
#include <expected>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace kuvocore::diagnostics {

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// The context, or the library's error text.
std::expected<SslContext, std::string> unverified_tls_context();

// The text of the library's oldest queued error (the queue is emptied); empty when none.
std::string take_tls_error_text();

}  // namespace kuvocore::diagnostics
