/*
 * Turns TLS alerts and SSL error codes into QUIC transport errors. classify_ssl_error separates
 * codes that let the handshake go on from failures, which share one error code and differ in their
 * text.
 */
#include "kuvo-quic/alert.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-quic/log_targets.h"

namespace kuvo_quic {
namespace {

// The library returns null for a code it does not know, and a null C string cannot be formatted.
const char* description(int code) {
  const char* text = SSL_error_description(code);
  return text != nullptr ? text : "UNKNOWN";
}

}  // namespace

QuicTlsError alert_error(std::uint8_t alert) {
  // Alert 40 becomes 0x100 + 40 = 0x128.
  return QuicTlsError::transport(kCryptoErrorBase + alert, SSL_alert_desc_string_long(alert));
}

std::string ssl_error_text(int code) { return fmt::format("SSL_ERROR[{}]: {}", code, description(code)); }

std::expected<SslErrorClass, QuicTlsError> classify_ssl_error(int code) {
  switch (code) {
    case SSL_ERROR_NONE: return SslErrorClass::Proceed;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_PENDING_SESSION:
    case SSL_ERROR_PENDING_CERTIFICATE:
    case SSL_ERROR_WANT_PRIVATE_KEY_OPERATION:
    case SSL_ERROR_PENDING_TICKET:
    case SSL_ERROR_WANT_CERTIFICATE_VERIFY:
      kSessionStateLog.trace("SSL:{}", description(code));
      return SslErrorClass::Proceed;
    case SSL_ERROR_EARLY_DATA_REJECTED: return SslErrorClass::EarlyDataRejected;
    case SSL_ERROR_SSL:
      // Only this code adds the library's error text; the default branch, which takes
      // SSL_ERROR_SYSCALL among others, reports just the code and its description.
      return std::unexpected(QuicTlsError::transport(
          kHandshakeFailure, fmt::format("{}: {}", ssl_error_text(code), kuvo_common::library_error())));
    default: return std::unexpected(QuicTlsError::transport(kHandshakeFailure, ssl_error_text(code)));
  }
}

}  // namespace kuvo_quic
