// The connection's AEAD limits (RFC 9001 §6.6): 1-RTT packets opened by their key
// phase, our own key update before the current key sealed too much, and the end of the
// connection once too many packets failed to open.
#include "kuvo-quic/connection.h"

namespace kuvo_quic {

QuicDuration Connection::application_pto() const {
  return rtt_.pto(peer_params_ ? QuicDuration(std::chrono::milliseconds(peer_params_->max_ack_delay_ms))
                               : QuicDuration{0});
}

std::expected<std::span<std::uint8_t>, PacketError> Connection::open_one_rtt(
    QuicTime now, LevelKeys& keys, bool bit, std::uint64_t number, std::span<const std::uint8_t> header,
    std::span<std::uint8_t> payload) {
  return key_phase_.open(
      keys, [this] { return session_->next_application_keys(); }, bit, number, header, payload, now,
      application_pto());
}

void Connection::on_failed_open(QuicTime now, const LevelKeys& keys) {
  ++stats_.undecryptable;
  const std::uint64_t limit = settings_.integrity_limit.value_or(keys.remote_packet.integrity_limit());
  if (stats_.undecryptable > limit) {
    close_with(now, TransportError{TransportErrorCode::AeadLimitReached, 0, "AEAD integrity limit reached"});
  }
}

void Connection::update_keys_if_due(QuicTime now) {
  PacketSpaceState& st = space(PacketSpace::Application);
  if (!st.keys || st.discarded) return;
  const std::uint64_t limit =
      settings_.confidentiality_limit.value_or(st.keys->local_packet.confidentiality_limit());
  if (!key_phase_.update_due(handshake_confirmed_, limit)) return;
  key_phase_.update(
      *st.keys, [this] { return session_->next_application_keys(); }, now, application_pto());
}

}  // namespace kuvo_quic
