/*
 * Sets up an OpenSSL client context for handshake probes and turns the library's queued errors
 * into text for its callers.
 */
#include "core/src/diagnostics/tls_client_context.h"

#include <openssl/err.h>

namespace kuvocore::diagnostics {

std::expected<SslContext, std::string> unverified_tls_context() {
  SslContext context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    std::string text = take_tls_error_text();
    // A failure may leave the queue empty; the fixed text keeps the error from being blank.
    return std::unexpected(text.empty() ? std::string("SSL_CTX_new") : std::move(text));
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

std::string take_tls_error_text() {
  const unsigned long code = ERR_get_error();
  // Emptied so that a later failure does not report leftovers of this one.
  ERR_clear_error();
  if (code == 0) return {};
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace kuvocore::diagnostics
