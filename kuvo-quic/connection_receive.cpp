// The receive path: datagrams into packets, header protection off before the number is
// decoded, payloads opened, frames dispatched.
#include <algorithm>

#include "kuvo-quic/coalesced_datagram.h"
#include "kuvo-quic/connection.h"
#include "kuvo-quic/first_byte.h"
#include "kuvo-quic/packet_number.h"
#include "kuvo-quic/packet_payload.h"

namespace kuvo_quic {
namespace {

// The reserved bits of a header once protection is off (RFC 9000 §17.2, §17.3.1).
constexpr std::uint8_t kLongReservedBits = 0x0c;
constexpr std::uint8_t kShortReservedBits = 0x18;
// The smallest datagram that can be a stateless reset (RFC 9000 §10.3).
constexpr std::size_t kMinStatelessReset = 21;

// Pass zero as the frame type when no single frame is at fault, as process_packet does for bad
// reserved bits.
TransportError violation(std::uint64_t frame_type, std::string_view reason) {
  return TransportError{TransportErrorCode::ProtocolViolation, frame_type, reason};
}

}  // namespace

// Walks the coalesced packets in order and hands each numbered one to process_packet. Retry and
// Version Negotiation packets have no packet number, so they are handled here and never count as
// processed.
void Connection::handle_datagram(QuicTime now, std::span<const std::uint8_t> datagram) {
  if (phase_ == Phase::Closed || phase_ == Phase::Draining) return;
  if (phase_ == Phase::Closing) {
    // RFC 9000 §10.2.1: answer what still arrives with the close again.
    close_pending_ = true;
    return;
  }
  // A short header does not carry the length of its destination id, so the reader has to be told
  // the length of the id we chose.
  DatagramReader reader(datagram, HeaderContext{source_.length, false});
  bool any_processed = false;
  while (auto packet = reader.next()) {
    // An earlier packet in the same datagram may have closed the connection; the packets behind it
    // are then left unread.
    if (phase_ != Phase::Open) break;
    if (const auto* retry = std::get_if<RetryPacket>(&packet->header)) {
      on_retry(*retry, datagram.subspan(packet->offset, packet->length));
      continue;
    }
    if (const auto* negotiation = std::get_if<VersionNegotiationPacket>(&packet->header)) {
      on_version_negotiation(now, *negotiation);
      continue;
    }
    const auto* numbered = std::get_if<NumberedPacket>(&packet->header);
    if (numbered == nullptr) continue;
    // process_packet stands on the left of the || so that it runs for every packet. With the
    // operands swapped, one processed packet would short-circuit the call and the rest of the
    // datagram would be skipped.
    any_processed =
        process_packet(now, *numbered, datagram.subspan(packet->offset, packet->length)) || any_processed;
  }
  // A stateless reset looks like a short-header packet that fails to open, so the token is
  // compared only after no packet in the datagram could be processed.
  if (!any_processed && phase_ == Phase::Open && is_stateless_reset(datagram)) {
    enter_draining(now, CloseReason{CloseKind::StatelessReset, true, 0, 0, "stateless reset"});
  }
}

// Returns true once the packet has been authenticated, even if it is a duplicate or its contents
// close the connection. False means it could not be read with our keys, which lets handle_datagram
// go on to test the datagram for a stateless reset.
bool Connection::process_packet(QuicTime now, const NumberedPacket& header,
                                std::span<const std::uint8_t> bytes) {
  // Only a client sends 0-RTT packets, and this side is the client, so there is nothing to open
  // here.
  if (header.type == PacketType::ZeroRtt) return false;
  const PacketSpace s = space_of(header.type);
  PacketSpaceState& st = space(s);
  // Packets can arrive before their keys are ready or after the space was discarded. They are
  // counted and dropped, not treated as errors.
  if (!st.keys || st.discarded) {
    ++stats_.dropped_level_packets;
    return false;
  }
  // The datagram is read-only, but removing header protection writes to the bytes. The spans below
  // point into scratch_, so it must not be reassigned while this packet is being handled.
  scratch_.assign(bytes.begin(), bytes.end());
  std::span<std::uint8_t> packet(scratch_);
  if (!st.keys->remote_header.unmask_header(header.packet_number_offset, packet)) return false;
  // The number length and the key phase bit sit in the masked part of the first byte, so both may
  // be read only after unmask_header has succeeded.
  const std::size_t number_length = packet_number_length_of(packet[0]);
  const std::size_t header_length = header.packet_number_offset + number_length;
  if (header_length > packet.size()) return false;
  // The wire carries only the low bytes of the number; the largest number received so far in this
  // space supplies the rest. With a largest of 1000 (0x3E8), a one-byte 0xEA decodes to 0x3EA,
  // which is 1002.
  const std::uint64_t number = decode_packet_number(
      st.acks.largest(), read_truncated_packet_number(packet, header.packet_number_offset, number_length),
      number_length);
  // Only 1-RTT packets can change keys in mid-connection, so they go through open_one_rtt with
  // their key phase bit. Initial and Handshake packets have a single receive key each. In both
  // cases the unmasked header is passed as the associated data.
  std::expected<std::span<std::uint8_t>, PacketError> payload =
      header.type == PacketType::OneRtt
          ? open_one_rtt(now, *st.keys, (packet[0] & first_byte::kKeyPhaseBit) != 0, number,
                         packet.first(header_length), packet.subspan(header_length))
          : st.keys->remote_packet.open_packet(number, packet.first(header_length),
                                               packet.subspan(header_length));
  if (!payload) {
    on_failed_open(now, *st.keys);
    return false;
  }
  ++stats_.packets_received;
  const bool long_header = header.type != PacketType::OneRtt;
  // This test has to wait until the payload has opened: before that, set bits could come from a
  // damaged or forged packet, and such a packet must not close the connection. A short-header
  // first byte of 0x58 gives 0x58 & 0x18 = 0x18 and closes it; 0x40 gives zero and passes.
  if ((packet[0] & (long_header ? kLongReservedBits : kShortReservedBits)) != 0) {
    close_with(now, violation(0, "reserved header bits set"));
    return true;
  }
  // A duplicate authenticated correctly, so it counts as processed, but running its frames a
  // second time would repeat their effects.
  if (st.acks.is_duplicate(number)) return true;
  if (header.type == PacketType::Initial && !peer_initial_source_) {
    // RFC 9000 §7.2: the server's first Initial picks the id we send to from now on.
    peer_initial_source_ = header.source;
    destination_ = header.source;
    // The id from the handshake has sequence number 0. It is stored without a reset token, so
    // is_stateless_reset passes over it while that is so.
    peer_ids_[0] = PeerConnectionId{header.source, std::nullopt};
  }
  bool ack_eliciting = false;
  PayloadReader frames(*payload, header.type);
  // Each read ends in one of three ways: an error, which closes the connection; an empty value,
  // which marks the end of the payload; or a frame to dispatch.
  for (;;) {
    auto next = frames.next();
    if (!next) {
      close_with(now, next.error());
      return true;
    }
    if (!*next) break;
    ack_eliciting = ack_eliciting || is_ack_eliciting((*next)->type);
    if (auto r = handle_frame(now, s, (*next)->frame); !r) {
      close_with(now, r.error());
      return true;
    }
    // A frame such as CONNECTION_CLOSE can end the Open phase. The frames after it are ignored and
    // the packet is not recorded for acknowledgement.
    if (phase_ != Phase::Open) return true;
  }
  if (space(s).discarded) return true;  // HANDSHAKE_DONE dropped this space's state
  // The number is recorded only after every frame was accepted, so an ACK never covers a packet
  // whose frames were refused.
  st.acks.on_packet(number, ack_eliciting, now);
  last_receive_ = now;
  idle_start_ = now;
  // Lets the next ack-eliciting packet we send restart the idle timer once more; build_datagram
  // sets the flag again when that happens.
  eliciting_since_receive_ = false;
  return true;
}

// Handlers that can fail return their result directly, and process_packet closes the connection on
// an error. The branches without a return fall through to the empty success value at the end.
std::expected<void, TransportError> Connection::handle_frame(QuicTime now, PacketSpace s,
                                                             const Frame& frame) {
  return std::visit(
      [&](const auto& f) -> std::expected<void, TransportError> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, AckFrame>) {
          return on_ack_frame(now, s, f);
        } else if constexpr (std::is_same_v<T, CryptoFrame>) {
          return on_crypto_frame(s, f);
        } else if constexpr (std::is_same_v<T, StreamFrame>) {
          return on_stream_frame(f);
        } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
          return on_reset_stream(f);
        } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
          return on_stop_sending(f);
        } else if constexpr (std::is_same_v<T, MaxDataFrame>) {
          connection_credit_.raise(f.maximum);
        } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
          return on_max_stream_data(f);
        } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
          std::uint64_t& limit = f.bidirectional ? local_streams_bidi_limit_ : local_streams_uni_limit_;
          // Frames can arrive out of order, so a limit never goes down: with 100 in force, a late
          // 80 changes nothing and 120 raises it.
          limit = std::max(limit, f.maximum);
        } else if constexpr (std::is_same_v<T, NewConnectionIdFrame>) {
          return on_new_connection_id(f);
        } else if constexpr (std::is_same_v<T, PathChallengeFrame>) {
          // The data is only queued here. draft_packet writes the PATH_RESPONSE, even while the
          // congestion window is closed.
          path_responses_.push_back(f.data);
        } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
          on_connection_close(now, f);
        } else if constexpr (std::is_same_v<T, HandshakeDoneFrame>) {
          on_handshake_done(now);
        } else if constexpr (std::is_same_v<T, DatagramFrame>) {
          return on_datagram_frame(f);
        }
        // PADDING, PING, NEW_TOKEN, the *_BLOCKED frames, RETIRE_CONNECTION_ID (we
        // issue no further ids) and PATH_RESPONSE need nothing more.
        return {};
      },
      frame);
}

// The order matters: the RTT sample is taken first, because detect_lost judges the remaining
// packets by rtt_, and the acknowledged packets are settled before any are declared lost.
std::expected<void, TransportError> Connection::on_ack_frame(QuicTime now, PacketSpace s,
                                                             const AckFrame& ack) {
  PacketSpaceState& st = space(s);
  // next_number is the first number not yet used in this space, which is what lets an ACK for a
  // packet we never sent be recognised.
  AckOutcome outcome = st.sent.on_ack(ack, now, st.next_number);
  if (outcome.invalid) return std::unexpected(violation(frame_type::kAck, "ACK of a packet never sent"));
  if (outcome.rtt_sample) {
    QuicDuration delay{0};
    if (s == PacketSpace::Application && peer_params_) {
      // The peer sends its delay scaled down by its exponent: a field of 25 with exponent 3 means
      // 25 << 3 = 200 microseconds. Outside the Application space, or before the peer's parameters
      // are known, the delay stays zero.
      delay = std::chrono::microseconds(ack.ack_delay
                                        << std::min<std::uint64_t>(peer_params_->ack_delay_exponent, 20));
      // Once the handshake is confirmed, the peer is held to the maximum it announced, so an
      // overlong reported delay cannot pull the RTT estimate down too far.
      if (handshake_confirmed_)
        delay = std::min<QuicDuration>(delay, std::chrono::milliseconds(peer_params_->max_ack_delay_ms));
    }
    rtt_.update(*outcome.rtt_sample, delay);
    if (!first_rtt_sample_) first_rtt_sample_ = now;
  }
  // Only newly acknowledged packets show progress and end the probe backoff; an ACK that repeats
  // old ranges leaves pto_count_ as it is.
  if (!outcome.acked.empty()) {
    pto_count_ = 0;
    if (s == PacketSpace::Application) key_phase_.on_acked(ack.ranges.front().largest);
    // An acknowledged Handshake packet proves that the server has validated our address, so
    // pto_deadline no longer needs a probe armed with nothing in flight.
    if (s == PacketSpace::Handshake) handshake_acked_ = true;
  }
  for (const SentPacket& packet : outcome.acked) on_packet_acked(s, packet);
  on_acked_in_flight(now, outcome.acked);
  on_packets_lost(now, s, space(s).sent.detect_lost(now, rtt_));
  end_of_ack(now, s);
  return {};
}

std::expected<void, TransportError> Connection::on_crypto_frame(PacketSpace s, const CryptoFrame& frame) {
  PacketSpaceState& st = space(s);
  const std::uint64_t end = frame.offset + frame.data.size();
  // RFC 9001 §4.1.3: once the handshake moved past a space, nothing new may arrive there.
  if (s < write_space_ && end > st.crypto_recv.highest()) {
    // A retransmission that ends at or below the highest offset already received still passes.
    // With a highest offset of 500, a frame covering 400 to 500 is accepted, while one reaching
    // 501 is refused.
    return std::unexpected(violation(frame_type::kCrypto, "CRYPTO data in an older space"));
  }
  // Out-of-order handshake bytes are held up to one flight (RFC 9000 §7.5).
  constexpr std::uint64_t kMaxCryptoHeld = 64 * 1024;
  // The allowance moves with the bytes TLS has taken: with a read offset of 1000, data may end at
  // 66536 at the latest.
  if (end > st.crypto_recv.read_offset() + kMaxCryptoHeld) {
    return std::unexpected(TransportError{TransportErrorCode::CryptoBufferExceeded, frame_type::kCrypto,
                                          "CRYPTO data beyond the buffer"});
  }
  st.crypto_recv.insert(frame.offset, frame.data);
  // Feeds TLS each contiguous run as it becomes available. A gap leaves peek empty and ends the
  // loop, and later bytes wait in the buffer until the gap is filled. A run is consumed only after
  // TLS has accepted it.
  while (true) {
    auto run = space(s).crypto_recv.peek();
    if (run.empty()) break;
    auto fed = session_->feed_handshake(run);
    if (!fed) {
      // A zero code would read as "no error" in the close, so it is replaced by 0x01.
      return std::unexpected(
          TransportError{static_cast<TransportErrorCode>(fed.error().code ? fed.error().code : 0x01),
                         frame_type::kCrypto, "TLS handshake failed"});
    }
    if (*fed) {
      if (auto info = session_->negotiated_info(); info && info->protocol) alpn_ = info->protocol;
    }
    space(s).crypto_recv.consume(run.size());
  }
  return drain_handshake();
}

// Keeps peer_ids_ keyed by sequence number, without any entry below retire_prior_to_, and moves
// destination_ when the id in use is retired.
std::expected<void, TransportError> Connection::on_new_connection_id(const NewConnectionIdFrame& frame) {
  if (destination_.length == 0) {
    return std::unexpected(violation(frame_type::kNewConnectionId, "NEW_CONNECTION_ID with zero-length ids"));
  }
  // A retransmitted frame repeats the same id and is harmless. The same sequence number with
  // another id is a protocol violation.
  if (auto it = peer_ids_.find(frame.sequence); it != peer_ids_.end()) {
    if (!(it->second.id == frame.connection_id)) {
      return std::unexpected(violation(frame_type::kNewConnectionId, "sequence reused for another id"));
    }
    return {};
  }
  // This id was retired before it arrived, so it is never stored, but the peer still has to be
  // told. With retire_prior_to_ at 3, a late sequence 2 goes straight into retire_pending_.
  if (frame.sequence < retire_prior_to_) {
    retire_pending_.insert(frame.sequence);
    return {};
  }
  // The new id is stored before old ones are erased, so that a replacement is at hand. The begin()
  // below relies on the frame's retire_prior_to not exceeding its own sequence number, as RFC 9000
  // requires; the new entry then survives the loop.
  peer_ids_[frame.sequence] = PeerConnectionId{frame.connection_id, frame.reset_token};
  if (frame.retire_prior_to > retire_prior_to_) {
    retire_prior_to_ = frame.retire_prior_to;
    for (auto it = peer_ids_.begin(); it != peer_ids_.end() && it->first < retire_prior_to_;) {
      retire_pending_.insert(it->first);
      it = peer_ids_.erase(it);
    }
    // The lowest remaining sequence takes over. With ids 0 and 1 held and 0 in use, a frame with
    // sequence 2 and retire_prior_to 1 retires 0 and moves destination_ to id 1.
    if (current_peer_id_ < retire_prior_to_) {
      current_peer_id_ = peer_ids_.begin()->first;
      destination_ = peer_ids_.begin()->second.id;
    }
  }
  // Counted after retirement, so a peer at the limit can replace an id in a single frame.
  if (peer_ids_.size() > kOwnActiveConnectionIdLimit) {
    return std::unexpected(TransportError{TransportErrorCode::ConnectionIdLimitError,
                                          frame_type::kNewConnectionId, "more connection ids than we allow"});
  }
  return {};
}

// Goes to Draining, not Closing: the peer has already closed, so poll_transmit sends nothing more.
// The reason text is copied into a string of its own, so it outlives the packet.
void Connection::on_connection_close(QuicTime now, const ConnectionCloseFrame& frame) {
  CloseReason reason{frame.application ? CloseKind::Application : CloseKind::Transport, true,
                     frame.error_code, frame.frame_type,
                     std::string(frame.reason.begin(), frame.reason.end())};
  enter_draining(now, std::move(reason));
}

void Connection::on_handshake_done(QuicTime now) {
  (void)now;
  // The server may repeat HANDSHAKE_DONE until we acknowledge it; only the first one has an
  // effect.
  if (handshake_confirmed_) return;
  handshake_confirmed_ = true;
  // RFC 9001 §4.9.2: the handshake is confirmed, its keys go.
  discard_space(PacketSpace::Handshake);
}

void Connection::on_retry(const RetryPacket& retry, std::span<const std::uint8_t> bytes) {
  // RFC 9000 §17.2.5.2: one Retry, before anything else from the server, naming us, from
  // an id other than the one we chose, with a valid integrity tag (an empty token never
  // parses as a Retry).
  if (retry_source_ || peer_initial_source_ || !(retry.destination == source_) ||
      retry.source == original_destination_ ||
      !session_->check_retry_tag(original_destination_.view(), {}, bytes)) {
    return;
  }
  // The server derives its new Initial keys from the id in its Retry, so ours must come from the
  // same id. They are made before any member changes, so a failure leaves the connection as it
  // was.
  auto keys = session_->make_initial_keys(retry.source.view(), Side::Client);
  if (!keys) return;
  // Setting this also makes the check above turn away any later Retry.
  retry_source_ = retry.source;
  retry_token_.assign(retry.token.begin(), retry.token.end());
  destination_ = retry.source;
  peer_ids_[0] = PeerConnectionId{retry.source, std::nullopt};
  // The first flight goes again under the new keys and with the token; packet numbers
  // go on rising.
  PacketSpaceState& initial = space(PacketSpace::Initial);
  initial.keys.emplace(std::move(*keys));
  // The old packets can no longer be acknowledged, as the server kept nothing of them. Their
  // frames go back into the send queues, and next_number is left alone so that no number is used
  // twice.
  for (const SentPacket& packet : initial.sent.discard()) requeue_frames(PacketSpace::Initial, packet);
  pto_count_ = 0;
}

// Looks for a known reset token in the last bytes of the datagram. The high bit of the first byte
// must be clear, since a reset imitates a short header. Each id still held is tried, not just the
// current one, while ids already erased no longer match.
bool Connection::is_stateless_reset(std::span<const std::uint8_t> datagram) const {
  if (datagram.size() < kMinStatelessReset || (datagram[0] & 0x80) != 0) return false;
  auto tail = datagram.last(kStatelessResetTokenLength);
  for (const auto& [sequence, peer] : peer_ids_) {
    if (peer.reset_token && std::equal(tail.begin(), tail.end(), peer.reset_token->begin())) return true;
  }
  return false;
}

}  // namespace kuvo_quic
