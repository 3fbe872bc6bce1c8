// The handshake's side of the connection: CRYPTO bytes out of TLS by level, keys
// installed as TLS advances and discarded when RFC 9001 §4.9 says, and the peer's
// transport parameters checked and applied once TLS is done.
#include "kuvo-quic/connection.h"

namespace kuvo_quic {
namespace {

TransportError parameter_error(std::string_view reason) {
  return TransportError{TransportErrorCode::TransportParameterError, 0, reason};
}

PacketSpace next_space(PacketSpace s) {
  return s == PacketSpace::Initial ? PacketSpace::Handshake : PacketSpace::Application;
}

}  // namespace

std::expected<void, TransportError> Connection::drain_handshake() {
  for (;;) {
    std::vector<std::uint8_t> bytes;
    auto keys = session_->drain_handshake(bytes);
    if (!keys) {
      return std::unexpected(
          TransportError{static_cast<TransportErrorCode>(keys.error().code ? keys.error().code : 0x01),
                         frame_type::kCrypto, "TLS handshake failed"});
    }
    // Bytes given before a key change belong to the level that was current.
    if (!bytes.empty()) space(write_space_).crypto_send.append(bytes);
    if (!*keys) break;
    if (write_space_ == PacketSpace::Application) break;  // application keys come once
    write_space_ = next_space(write_space_);
    space(write_space_).keys.emplace(std::move(**keys));
  }
  if (!zero_rtt_taken_ && !handshake_complete_) {
    if (auto early = session_->zero_rtt_keys()) {
      zero_rtt_keys_.emplace(std::move(*early));
      zero_rtt_taken_ = true;
    }
  }
  if (!handshake_complete_ && !session_->handshake_in_progress()) return on_handshake_complete();
  return {};
}

std::expected<void, TransportError> Connection::check_connection_ids(
    const TransportParameters& params) const {
  // RFC 9000 §7.3: the server proves it saw our first Initial and names its own id.
  if (!params.original_destination_connection_id ||
      !(*params.original_destination_connection_id == original_destination_)) {
    return std::unexpected(parameter_error("original_destination_connection_id does not match"));
  }
  if (!params.initial_source_connection_id || !peer_initial_source_ ||
      !(*params.initial_source_connection_id == *peer_initial_source_)) {
    return std::unexpected(parameter_error("initial_source_connection_id does not match"));
  }
  if (retry_source_
          ? !params.retry_source_connection_id || !(*params.retry_source_connection_id == *retry_source_)
          : params.retry_source_connection_id.has_value()) {
    return std::unexpected(parameter_error("retry_source_connection_id does not match the Retry"));
  }
  return {};
}

std::expected<void, TransportError> Connection::on_handshake_complete() {
  auto params = session_->peer_params();
  if (!params || !*params) return std::unexpected(parameter_error("no transport parameters from the server"));
  if (auto r = check_connection_ids(**params); !r) return r;
  const TransportParameters& p = **params;
  peer_params_ = p;
  handshake_complete_ = true;
  // RFC 9001 §4.9.3: with 1-RTT keys in place the 0-RTT ones go.
  zero_rtt_keys_.reset();
  if (!alpn_) {
    if (auto info = session_->negotiated_info(); info && info->protocol) alpn_ = info->protocol;
  }
  connection_credit_.raise(p.initial_max_data);
  local_streams_bidi_limit_ = std::max(local_streams_bidi_limit_, p.initial_max_streams_bidi);
  local_streams_uni_limit_ = std::max(local_streams_uni_limit_, p.initial_max_streams_uni);
  if (p.stateless_reset_token) peer_ids_[0].reset_token = p.stateless_reset_token;
  return {};
}

void Connection::discard_space(PacketSpace s) {
  PacketSpaceState& st = space(s);
  if (st.discarded) return;
  st.discarded = true;
  st.keys.reset();
  st.sent.discard();
  st.probes = 0;
  // RFC 9002 §6.2.2: the PTO back-off starts again with the next space.
  pto_count_ = 0;
}

}  // namespace kuvo_quic
