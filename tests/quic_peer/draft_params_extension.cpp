/*
 * Moves QUIC transport parameters between GnuTLS and ngtcp2: both callbacks find the connection
 * through the session's pointer, so that pointer must be set before the handshake runs.
 */
#include "tests/quic_peer/draft_params_extension.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>

namespace quic_peer {
namespace {

constexpr std::size_t kParamsBuffer = 512;

ngtcp2_conn* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref->get_conn(ref);
}

int receive_params(gnutls_session_t session, const unsigned char* data, std::size_t length) {
  // A decode error becomes a GnuTLS error code, so bad parameters from the other side fail the
  // handshake.
  return ngtcp2_conn_decode_remote_transport_params(conn_of(session), data, length) == 0
             ? 0
             : GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION;
}

int send_params(gnutls_session_t session, gnutls_buffer_t out) {
  std::array<std::uint8_t, kParamsBuffer> params{};
  // The result is the encoded length, at most 512 bytes here, or a negative ngtcp2 error.
  const auto n = ngtcp2_conn_encode_local_transport_params(conn_of(session), params.data(), params.size());
  if (n < 0) return GNUTLS_E_INTERNAL_ERROR;
  if (gnutls_buffer_append_data(out, params.data(), static_cast<std::size_t>(n)) != 0) {
    return GNUTLS_E_INTERNAL_ERROR;
  }
  return static_cast<int>(n);
}

}  // namespace

// The flags put the extension in ClientHello and EncryptedExtensions, so one registration serves
// either role.
bool register_draft_params_extension(gnutls_session_t session) {
  return gnutls_session_ext_register(
             session, "QUIC Transport Parameters (draft)", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_DRAFT,
             GNUTLS_EXT_TLS, receive_params, send_params, nullptr, nullptr, nullptr,
             GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE) == 0;
}

}  // namespace quic_peer
