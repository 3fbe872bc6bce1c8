#pragma once
// TLS failures as QUIC transport errors: an alert TLS sent becomes 0x100 + its code with
// the library's long description; any other failure of a TLS call is classified by its
// SSL_get_error code.
#include <cstdint>
#include <expected>
#include <string>

#include "kuvo-quic/tls_error.h"

namespace kuvo_quic {

// CRYPTO_ERROR for the handshake_failure alert (40): the code of every non-alert failure.
inline constexpr std::uint64_t kCryptoErrorBase = 0x100;
inline constexpr std::uint64_t kHandshakeFailure = kCryptoErrorBase + 40;

QuicTlsError alert_error(std::uint8_t alert);

// "SSL_ERROR[{}]: {}" with the code and the library's description of it.
std::string ssl_error_text(int code);

enum class SslErrorClass : std::uint8_t {
  Proceed,            // nothing wrong, or TLS waits for something
  EarlyDataRejected,  // the server refused 0-RTT; the caller resets and goes on
};

// The class of a code, or the transport error 0x128 for a failure (code 1 carries the
// library's error queue).
std::expected<SslErrorClass, QuicTlsError> classify_ssl_error(int code);

}  // namespace kuvo_quic
