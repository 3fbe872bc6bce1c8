#pragma once
// Draft versions carry the transport parameters in TLS extension 0xffa5, which ngtcp2's
// GnuTLS glue does not read: the peer registers it itself for a draft connection.
#include <gnutls/gnutls.h>

namespace quic_peer {

// The session's pointer is the connection's ngtcp2_crypto_conn_ref.
bool register_draft_params_extension(gnutls_session_t session);

}  // namespace quic_peer
