// The send path: which spaces have something to send, their packets coalesced into one
// datagram, frames chosen by priority (ACK, CRYPTO, control, streams), datagrams with
// an Initial padded to 1200 bytes, then each packet sealed and its header protected.
#include <algorithm>
#include <cstring>

#include "kuvo-common/varint.h"
#include "kuvo-quic/connection.h"
#include "kuvo-quic/frame_codec.h"
#include "kuvo-quic/packet_number.h"
#include "kuvo-quic/padding_rules.h"

namespace kuvo_quic {
namespace {

// Our ack_delay_exponent: the default, which we do not send.
constexpr std::uint64_t kOwnAckDelayExponent = kDefaultAckDelayExponent;
// A packet with less room than this for frames is not started.
constexpr std::size_t kMinFrameRoom = 24;
// Data frames carry their length in two bytes, so one frame holds at most this much.
constexpr std::size_t kMaxFrameData = 16383;

// Room for a CRYPTO or STREAM frame's fields before its data.
std::size_t data_frame_overhead(std::uint64_t id, std::uint64_t max_offset, bool stream) {
  // One byte of type, the stream id for STREAM frames, the offset and two bytes of length. Stream
  // 4 with a largest offset of 1000 needs 1 + 1 + 2 + 2 = 6. Callers pass the end offset of the
  // queued data, so the result may be too high but not too low for the chunk chosen later.
  return 1 + (stream ? kuvo_common::varint_size(id) : 0) + kuvo_common::varint_size(max_offset) + 2;
}

}  // namespace

// A packet that is written but not yet encrypted. Sealing waits until all drafts exist, because
// padding may still lengthen the last one.
struct Connection::PacketDraft {
  std::size_t start = 0;  // in the datagram
  HeaderLayout layout;
  std::size_t number_length = 1;
  std::size_t payload_length = 0;
  bool long_header = true;
  SentPacket record;

  // Includes the tag, though payload_length does not: the room for it is reserved from the start
  // and filled by seal.
  std::size_t size() const { return layout.header_length + payload_length + kPacketTagLength; }
};

// Frames into a packet's payload area, tracking whether any obliges an ACK.
class Connection::FrameSink {
 public:
  explicit FrameSink(std::span<std::uint8_t> out) : out_(out) {}

  // Writes the whole frame or nothing. On false, used_ is unchanged, so a caller clears its
  // pending state only after true and can try again in a later packet.
  bool put(const Frame& frame) {
    const std::size_t n = encoded_size(frame);
    if (n == 0 || n > room()) return false;
    auto written = emit_frame(frame, out_.subspan(used_));
    if (!written) return false;
    used_ += *written;
    eliciting_ = eliciting_ || is_ack_eliciting(wire_type(frame));
    return true;
  }
  std::size_t room() const { return out_.size() - used_; }
  std::size_t used() const { return used_; }
  bool eliciting() const { return eliciting_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t used_ = 0;
  bool eliciting_ = false;
};

// Returns the number of bytes written, or zero when there is nothing to send. In the Closing
// phase, each incoming datagram permits one more close through close_pending_.
std::size_t Connection::poll_transmit(QuicTime now, std::span<std::uint8_t> buffer) {
  if (phase_ == Phase::Closed || phase_ == Phase::Draining) return 0;
  if (phase_ == Phase::Closing && !close_pending_) return 0;
  return build_datagram(now, buffer.first(std::min(buffer.size(), settings_.payload_size)));
}

bool Connection::app_has_data(bool window_open) const {
  // Path responses are tested before the window because draft_packet writes them even when the
  // window is closed. Everything below has to wait for it.
  if (!path_responses_.empty()) return true;
  if (!window_open) return false;
  if (ping_pending_ || !retire_pending_.empty() || !datagram_send_.empty() ||
      connection_window_.update_pending() || max_streams_pending_[0] || max_streams_pending_[1] ||
      streams_blocked_bidi_ || streams_blocked_uni_ || !control_streams_.empty()) {
    return true;
  }
  const std::uint64_t connection_room = connection_credit_.available();
  for (const auto& [id, stream] : streams_) {
    if (!stream.can_send || stream.reset_code) continue;
    // Connection credit is counted from sent_end, so a retransmission below it needs none. With
    // sent_end at 5000, connection room of 1000 and a stream limit of 5500, data up to 5500 may
    // go.
    if (stream.send.has_pending(std::min(stream.credit.limit, stream.send.sent_end() + connection_room)))
      return true;
  }
  return false;
}

bool Connection::space_wants_to_send(QuicTime now, PacketSpace s, bool window_open) const {
  const PacketSpaceState& st = space(s);
  if (!st.keys || st.discarded) return false;
  // Application keys can exist before the handshake is complete, but nothing is sent with them
  // until then.
  if (s == PacketSpace::Application && !handshake_complete_) return false;
  if (phase_ == Phase::Closing) {
    // While the handshake is incomplete, we cannot tell which keys the server can already read, so
    // the close goes out in each space that has keys. Afterwards the Application space is enough.
    return s == PacketSpace::Application || !handshake_complete_ || !space(PacketSpace::Application).keys;
  }
  // ACKs and probes are not held back by the congestion window: ACK-only packets do not count
  // against it, and a probe is what gets a stalled connection moving.
  if (st.acks.ack_due(now) || st.probes > 0) return true;
  if (window_open && st.crypto_send.has_pending(~0ull)) return true;
  return s == PacketSpace::Application && app_has_data(window_open);
}

// Works in two passes: the first drafts a packet for each space that has something to send, the
// second seals and records them. The padding in between needs the total size, and no packet can
// grow once it is sealed.
std::size_t Connection::build_datagram(QuicTime now, std::span<std::uint8_t> buffer) {
  // A key update has to come before drafting, because the key phase bit goes into the short header
  // and must match the keys that seal uses.
  if (phase_ == Phase::Open) update_keys_if_due(now);
  const bool window_open = may_send_in_flight(now);
  std::vector<std::pair<PacketSpace, PacketDraft>> drafts;
  std::size_t position = 0;
  // The Application packet has to come last: a short header has no length field, so its packet
  // runs to the end of the datagram.
  for (PacketSpace s : {PacketSpace::Initial, PacketSpace::Handshake, PacketSpace::Application}) {
    if (!space_wants_to_send(now, s, window_open)) continue;
    auto draft = draft_packet(now, s, buffer.subspan(position), window_open);
    if (!draft) continue;
    draft->start = position;
    position += draft->size();
    drafts.emplace_back(s, std::move(*draft));
  }
  if (drafts.empty()) {
    // Nothing to send with the window open: the sender, not the path, sets the pace.
    if (phase_ == Phase::Open) app_limited_ = window_open;
    return 0;
  }
  const bool carries_initial = std::any_of(drafts.begin(), drafts.end(),
                                           [](const auto& d) { return d.first == PacketSpace::Initial; });
  // RFC 9000 §14.1: the padding goes into the last packet, whatever its level.
  const std::size_t padding =
      std::min(initial_datagram_padding(position, carries_initial), buffer.size() - position);
  // With an Initial on board and 700 bytes drafted, reaching 1200 takes 500 bytes of padding, or
  // less if the buffer ends sooner.
  if (padding > 0) {
    PacketDraft& last = drafts.back().second;
    // Zero bytes are PADDING frames. They start where the tag would have gone, which is fine
    // because the tag is not written until seal runs.
    std::memset(buffer.data() + last.start + last.layout.header_length + last.payload_length, 0, padding);
    last.payload_length += padding;
    // Padding makes even an ACK-only packet count towards bytes in flight, which draft_packet
    // could not know.
    last.record.in_flight = true;
    position += padding;
  }
  for (auto& [s, draft] : drafts) {
    draft.record.size = draft.size();
    seal(s, draft, buffer.subspan(draft.start, draft.size()));
    ++stats_.packets_sent;
    if (s == PacketSpace::Handshake) handshake_packet_sent_ = true;
    if (draft.record.ack_eliciting) {
      last_eliciting_sent_ = now;
      // Only the first ack-eliciting packet after a receive restarts the idle timer. If each one
      // did, a peer that had gone silent would never time out while we kept sending.
      if (!eliciting_since_receive_) {
        idle_start_ = now;
        eliciting_since_receive_ = true;
      }
    }
    // A packet carrying our close is never retransmitted on loss, so it is not tracked.
    if (phase_ != Phase::Open) continue;
    // Congestion accounting reads the record before on_sent takes it by move.
    if (draft.record.in_flight) on_sent_in_flight(now, draft.record);
    space(s).sent.on_sent(std::move(draft.record));
  }
  if (phase_ == Phase::Closing) close_pending_ = false;
  // RFC 9001 §4.9.1: the client's Initial keys go with its first Handshake packet.
  if (handshake_packet_sent_) discard_space(PacketSpace::Initial);
  return position;
}

// Writes the header and frames of one packet into `out`, unencrypted. Returns nothing if there is
// too little room or no reason to send; the packet number is then not used up, since next_number
// rises only at the end.
std::optional<Connection::PacketDraft> Connection::draft_packet(QuicTime now, PacketSpace s,
                                                                std::span<std::uint8_t> out,
                                                                bool window_open) {
  PacketSpaceState& st = space(s);
  PacketDraft draft;
  const std::uint64_t number = st.next_number;
  // The number is shortened according to its distance from the largest one acknowledged, so that
  // the peer can still restore it.
  draft.number_length = packet_number_length(number, st.sent.largest_acked());
  std::expected<HeaderLayout, EmitError> layout;
  if (s == PacketSpace::Application) {
    draft.long_header = false;
    layout = emit_short_header(
        ShortHeader{destination_, false, key_phase_.bit(), number, draft.number_length}, out);
  } else {
    layout =
        emit_long_header(LongHeader{s == PacketSpace::Initial ? PacketType::Initial : PacketType::Handshake,
                                    version_, destination_, source_,
                                    s == PacketSpace::Initial ? std::span<const std::uint8_t>(retry_token_)
                                                              : std::span<const std::uint8_t>(),
                                    number, draft.number_length},
                         out);
  }
  if (!layout || out.size() < layout->header_length + kPacketTagLength + kMinFrameRoom) return std::nullopt;
  draft.layout = *layout;
  // The tag's room is kept out of the sink, so frames can never fill it.
  FrameSink sink(out.subspan(layout->header_length, out.size() - layout->header_length - kPacketTagLength));
  SentPacket& record = draft.record;
  record.number = number;
  record.time_sent = now;

  if (phase_ == Phase::Closing) {
    // Works on a copy: close_frame_ keeps the application's code for an Application packet in the
    // same datagram.
    ConnectionCloseFrame close = *close_frame_;
    if (close.application && s != PacketSpace::Application) {
      // RFC 9000 §10.2.3: an application's close is not shown before the handshake ends.
      close = ConnectionCloseFrame{
          false, static_cast<std::uint64_t>(TransportErrorCode::ApplicationError), 0, {}};
    }
    sink.put(close);
  } else {
    bool ack_written = false;
    // A waiting ACK goes in first, even if it is not due yet, since it can ride along with other
    // frames. The test on line end below decides whether the packet is worth sending.
    if (st.acks.has_news()) {
      AckFrame ack = st.acks.make_ack(now, kOwnAckDelayExponent);
      const std::uint64_t largest = ack.ranges.front().largest;
      if (sink.put(ack)) {
        ack_written = true;
        record.frames.push_back(SentAck{largest});
      }
    }
    const bool ack_due = st.acks.ack_due(now);
    // Every handshake probe carries the unacknowledged CRYPTO data, never a bare PING: a
    // server that missed the ClientHello cannot start from a PING.
    if (st.probes > 0 && s != PacketSpace::Application && !st.crypto_send.has_pending(~0ull)) {
      st.crypto_send.requeue_unacked();
    }
    if (window_open || st.probes > 0) {
      // The room limit also keeps the subtraction below from wrapping: the overhead of a CRYPTO
      // frame is at most 1 + 8 + 2 = 11 bytes, less than the 24 that must be free.
      while (sink.room() > kMinFrameRoom) {
        const std::size_t overhead = data_frame_overhead(0, st.crypto_send.end_offset(), false);
        auto chunk = st.crypto_send.take(std::min(sink.room() - overhead, kMaxFrameData), ~0ull);
        if (!chunk) break;
        sink.put(CryptoFrame{chunk->offset, chunk->data});
        record.frames.push_back(SentCrypto{chunk->offset, chunk->data.size()});
      }
      if (s == PacketSpace::Application) write_app_frames(sink, record);
    } else if (s == PacketSpace::Application) {
      while (!path_responses_.empty() && sink.put(PathResponseFrame{path_responses_.front()}))
        path_responses_.pop_front();
    }
    // A probe has to draw an ACK from the peer, so a PING is added when nothing else in the packet
    // would.
    if (st.probes > 0 && !sink.eliciting()) sink.put(PingFrame{});
    // An ACK that is not due does not justify a packet of its own. Leaving before on_ack_sent
    // keeps it pending for a later packet.
    if (sink.used() == 0 || (!sink.eliciting() && !ack_due)) return std::nullopt;
    if (ack_written) st.acks.on_ack_sent();
    if (sink.eliciting() && st.probes > 0) --st.probes;
  }
  draft.payload_length = sink.used();
  // Header protection samples the ciphertext from four bytes past the start of the number, so very
  // short packets need filling. A one-byte number with a one-byte PING needs two zero bytes.
  const std::size_t sample = sample_padding(draft.number_length, draft.payload_length);
  std::memset(out.data() + layout->header_length + draft.payload_length, 0, sample);
  draft.payload_length += sample;
  record.ack_eliciting = sink.eliciting();
  record.in_flight = sink.eliciting();
  ++st.next_number;
  return draft;
}

// Fills the packet in order of priority. Each pending flag is cleared only when its frame fitted,
// and the record notes what requeue_frames must restore on loss. Some lists return as soon as a
// frame does not fit, which also leaves the datagrams and stream data for a later packet.
void Connection::write_app_frames(FrameSink& sink, SentPacket& record) {
  while (!path_responses_.empty() && sink.put(PathResponseFrame{path_responses_.front()}))
    path_responses_.pop_front();
  for (auto it = retire_pending_.begin(); it != retire_pending_.end();) {
    if (!sink.put(RetireConnectionIdFrame{*it})) return;
    record.frames.push_back(SentControl{ControlFrame::RetireConnectionId, *it});
    it = retire_pending_.erase(it);
  }
  if (connection_window_.update_pending() && sink.put(MaxDataFrame{connection_window_.limit()})) {
    connection_window_.on_update_sent();
    record.frames.push_back(SentControl{ControlFrame::MaxData, 0});
  }
  // Index 0 stands for bidirectional streams and 1 for unidirectional ones, in both arrays.
  for (int i = 0; i < 2; ++i) {
    if (max_streams_pending_[i] && sink.put(MaxStreamsFrame{i == 0, peer_limit_[i]})) {
      max_streams_pending_[i] = false;
      record.frames.push_back(
          SentControl{i == 0 ? ControlFrame::MaxStreamsBidi : ControlFrame::MaxStreamsUni, 0});
    }
  }
  if (streams_blocked_bidi_ && sink.put(StreamsBlockedFrame{true, *streams_blocked_bidi_})) {
    streams_blocked_bidi_.reset();
    record.frames.push_back(SentControl{ControlFrame::StreamsBlockedBidi, 0});
  }
  if (streams_blocked_uni_ && sink.put(StreamsBlockedFrame{false, *streams_blocked_uni_})) {
    streams_blocked_uni_.reset();
    record.frames.push_back(SentControl{ControlFrame::StreamsBlockedUni, 0});
  }
  // A stream leaves the set only after all its pending frames are written. If the packet fills up
  // halfway, the flags already cleared stay cleared and the next packet goes on from there.
  for (auto it = control_streams_.begin(); it != control_streams_.end();) {
    auto found = streams_.find(*it);
    if (found == streams_.end()) {
      it = control_streams_.erase(it);
      continue;
    }
    Stream& stream = found->second;
    const std::uint64_t id = stream.id;
    if (stream.reset_pending) {
      // The final size is the end of what was sent, not of what was queued: the peer needs it to
      // settle flow control for bytes it may never receive.
      if (!sink.put(ResetStreamFrame{id, *stream.reset_code, stream.send.sent_end()})) return;
      stream.reset_pending = false;
      record.frames.push_back(SentControl{ControlFrame::ResetStream, id});
    }
    if (stream.stop_pending) {
      if (!sink.put(StopSendingFrame{id, *stream.stop_code})) return;
      stream.stop_pending = false;
      record.frames.push_back(SentControl{ControlFrame::StopSending, id});
    }
    if (stream.max_data_pending) {
      if (!sink.put(MaxStreamDataFrame{id, stream.window.limit()})) return;
      stream.max_data_pending = false;
      record.frames.push_back(SentControl{ControlFrame::MaxStreamData, id});
    }
    it = control_streams_.erase(it);
  }
  if (ping_pending_ && sink.put(PingFrame{})) ping_pending_ = false;
  write_datagram_frames(sink);
  write_stream_frames(sink, record);
}

// Datagrams leave no record: a lost one is not sent again.
void Connection::write_datagram_frames(FrameSink& sink) {
  while (!datagram_send_.empty()) {
    // A change of destination id can leave a queued one too large for any packet.
    if (datagram_send_.front().size() > max_datagram_size()) {
      datagram_send_.pop();
      continue;
    }
    // A datagram that does not fit in the remaining room stays at the front of the queue, so the
    // order is kept.
    if (!sink.put(DatagramFrame{datagram_send_.front(), true})) return;
    datagram_send_.pop();
    ++stats_.datagrams_sent;
  }
}

void Connection::write_stream_frames(FrameSink& sink, SentPacket& record) {
  if (streams_.empty()) return;
  // Starts behind the stream visited last, so that one busy stream cannot starve the others. With
  // streams 0, 4 and 8 and the cursor at 4, the order is 8, 0, 4. The visited count stops it after
  // one lap.
  auto it = streams_.upper_bound(next_stream_cursor_);
  bool data_waiting_on_connection = false;
  for (std::size_t visited = 0; visited < streams_.size() && sink.room() > kMinFrameRoom; ++visited) {
    if (it == streams_.end()) it = streams_.begin();
    Stream& stream = it->second;
    next_stream_cursor_ = it->first;
    ++it;
    if (!stream.can_send || stream.reset_code) continue;
    // At most 1 + 8 + 8 + 2 = 19 bytes of overhead come off a room above 24, so the subtraction
    // below cannot wrap.
    while (sink.room() > kMinFrameRoom) {
      // Worked out afresh for each chunk, because the previous one may have used up connection
      // credit.
      const std::uint64_t limit =
          std::min(stream.credit.limit, stream.send.sent_end() + connection_credit_.available());
      if (!stream.send.has_pending(limit)) break;
      const std::size_t overhead = data_frame_overhead(stream.id, stream.send.end_offset(), true);
      const std::uint64_t sent_before = stream.send.sent_end();
      auto chunk = stream.send.take(std::min(sink.room() - overhead, kMaxFrameData), limit);
      if (!chunk) break;
      // Only new bytes are charged. A chunk that moves sent_end from 3000 to 4000 costs 1000,
      // while resending 1000 to 2000 leaves sent_end in place and costs nothing.
      connection_credit_.used += stream.send.sent_end() - sent_before;
      stream.credit.used = std::max(stream.credit.used, stream.send.sent_end());
      sink.put(StreamFrame{stream.id, chunk->offset, chunk->data, chunk->fin, true});
      record.frames.push_back(SentStream{stream.id, chunk->offset, chunk->data.size(), chunk->fin});
    }
    // True when the stream holds data that has never been sent; ranges waiting for retransmission
    // do not count as blocked.
    const bool waiting = stream.send.end_offset() > stream.send.sent_end();
    if (waiting && stream.credit.owes_blocked() &&
        sink.put(StreamDataBlockedFrame{stream.id, stream.credit.limit})) {
      stream.credit.blocked_at = stream.credit.limit;
      record.frames.push_back(SentControl{ControlFrame::StreamDataBlocked, stream.id});
    }
    // This stream's own limit would let it send more, so the connection limit may be what holds it
    // back.
    data_waiting_on_connection =
        data_waiting_on_connection || (waiting && stream.send.sent_end() < stream.credit.limit);
  }
  // Reported once after the lap, because a single DATA_BLOCKED speaks for all streams. Storing the
  // limit in blocked_at marks it as reported until that frame is lost.
  if (data_waiting_on_connection && connection_credit_.owes_blocked() &&
      sink.put(DataBlockedFrame{connection_credit_.limit})) {
    connection_credit_.blocked_at = connection_credit_.limit;
    record.frames.push_back(SentControl{ControlFrame::DataBlocked, 0});
  }
}

// The order is fixed: the length goes in first because the header is authenticated with the
// payload, then the payload is sealed, and the header is masked last because the mask is made from
// a sample of the ciphertext. The space must still hold its keys, which space_wants_to_send has
// checked.
void Connection::seal(PacketSpace s, const PacketDraft& draft, std::span<std::uint8_t> packet) {
  const LevelKeys& keys = *space(s).keys;
  if (draft.long_header) {
    (void)set_long_header_length(packet, draft.layout,
                                 draft.number_length + draft.payload_length + kPacketTagLength);
  }
  (void)keys.local_packet.seal_packet(draft.record.number, packet, draft.layout.header_length);
  (void)keys.local_header.mask_header(draft.layout.packet_number_offset, packet);
  if (s == PacketSpace::Application) key_phase_.on_sealed(draft.record.number);
}

}  // namespace kuvo_quic
