// Streams on the connection: opening against the peer's limits, the application's
// reads and writes with flow control, the peer's STREAM, RESET_STREAM, STOP_SENDING and
// MAX_STREAM_DATA frames, and streams freed once both halves are done.
#include <algorithm>

#include "kuvo-quic/connection.h"

namespace kuvo_quic {
namespace {

TransportError stream_error(TransportErrorCode code, std::uint64_t frame_type, std::string_view reason) {
  return TransportError{code, frame_type, reason};
}

// Slot in the per-direction arrays such as peer_limit_ and peer_opened_: 0 for bidirectional, 1
// for unidirectional. collect_stream relies on that order when it picks the allowance.
std::size_t direction_index(std::uint64_t id) { return is_bidirectional(id) ? 0 : 1; }

}  // namespace

// Both ways a stream comes into being end here: open_stream passes peer_opened as false,
// stream_for_frame as true. The id must be new, since operator[] would hand back an existing entry
// and the lines below would overwrite its flags, window and credit.
Stream& Connection::create_stream(std::uint64_t id, bool peer_opened) {
  Stream& stream = streams_[id];
  stream.id = id;
  const bool bidi = is_bidirectional(id);
  stream.can_send = bidi || !peer_opened;
  stream.can_receive = bidi || peer_opened;
  // Bidirectional streams from the peer are discarded whatever the settings say, unidirectional
  // ones unless read_peer_uni_streams is set. usable_stream hides a discarded stream from the
  // application, while on_stream_frame still consumes its data.
  stream.discard = peer_opened && (bidi || !settings_.read_peer_uni_streams);
  if (stream.can_receive) stream.window = ReceiveWindow(settings_.stream_window);
  if (stream.can_send && peer_params_) {
    // The peer's limits name streams from its side: ours are "remote" to it.
    stream.credit.limit = !bidi         ? peer_params_->initial_max_stream_data_uni
                          : peer_opened ? peer_params_->initial_max_stream_data_bidi_local
                                        : peer_params_->initial_max_stream_data_bidi_remote;
  }
  return stream;
}

std::expected<std::uint64_t, StreamError> Connection::open_stream(bool bidirectional) {
  if (phase_ != Phase::Open) return std::unexpected(StreamError{StreamErrorKind::ConnectionClosed});
  std::uint64_t& next = bidirectional ? next_bidi_index_ : next_uni_index_;
  const std::uint64_t limit = bidirectional ? local_streams_bidi_limit_ : local_streams_uni_limit_;
  // The limit is a count and next an index, so a limit of 3 lets indexes 0, 1 and 2 open. An
  // unfinished handshake also ends as Blocked, which a caller can wait out, unlike
  // ConnectionClosed.
  if (!handshake_complete_ || next >= limit) {
    // STREAMS_BLOCKED once per limit: a caller retrying the open must not flood the peer.
    std::optional<std::uint64_t>& reported =
        bidirectional ? streams_blocked_reported_bidi_ : streams_blocked_reported_uni_;
    // An empty optional compares unequal to any number, so even a limit of 0 gets its one report.
    // Once the limit is raised it differs from the stored value and may be reported again.
    if (handshake_complete_ && reported != limit) {
      reported = limit;
      (bidirectional ? streams_blocked_bidi_ : streams_blocked_uni_) = limit;
    }
    return std::unexpected(StreamError{StreamErrorKind::Blocked});
  }
  // The index sits above two type bits; bit 1 marks a unidirectional stream and bit 0 stays clear
  // for a client. The third unidirectional stream has index 2 and so id 2 << 2 | 2 = 10. next is a
  // reference, so the member counter advances here.
  const std::uint64_t id = next++ << 2 | (bidirectional ? 0 : 2);
  create_stream(id, false);
  return id;
}

std::expected<std::uint64_t, StreamError> Connection::open_bi() { return open_stream(true); }
std::expected<std::uint64_t, StreamError> Connection::open_uni() { return open_stream(false); }

// Gate for the application's calls. A stream already freed by collect_stream looks the same as one
// that never existed: both give UnknownStream. The pointer leads into streams_, so it must not be
// used once the stream may have been collected.
std::expected<Stream*, StreamError> Connection::usable_stream(std::uint64_t id) {
  if (phase_ != Phase::Open) return std::unexpected(StreamError{StreamErrorKind::ConnectionClosed});
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.discard)
    return std::unexpected(StreamError{StreamErrorKind::UnknownStream});
  return &it->second;
}

std::expected<Stream*, StreamError> Connection::writable_stream(std::uint64_t id) {
  auto stream = usable_stream(id);
  if (!stream) return stream;
  const Stream& s = **stream;
  if (!s.can_send) return std::unexpected(StreamError{StreamErrorKind::WrongDirection});
  // Tested before reset_code because on_stop_sending sets both: in the other order the caller
  // would get a bare Finished and lose the peer's error code.
  if (s.stopped_by_peer)
    return std::unexpected(StreamError{StreamErrorKind::StoppedByPeer, *s.stopped_by_peer});
  if (s.reset_code || s.send.finished()) return std::unexpected(StreamError{StreamErrorKind::Finished});
  return stream;
}

std::expected<std::size_t, StreamError> Connection::write(std::uint64_t id,
                                                          std::span<const std::uint8_t> bytes) {
  auto stream = writable_stream(id);
  if (!stream) return std::unexpected(stream.error());
  SendBuffer& send = (*stream)->send;
  const std::uint64_t held = send.unacked_bytes();
  // The comparison guards an unsigned subtraction that would wrap if more were held than the
  // buffer allows. With a buffer of 1000 and 900 bytes unacknowledged, a write of 300 takes 100. A
  // full buffer takes 0, which is a success and not an error.
  const std::size_t room = held >= settings_.stream_send_buffer ? 0 : settings_.stream_send_buffer - held;
  const std::size_t taken = std::min(room, bytes.size());
  send.append(bytes.first(taken));
  return taken;
}

std::expected<void, StreamError> Connection::finish(std::uint64_t id) {
  auto stream = writable_stream(id);
  if (!stream) return std::unexpected(stream.error());
  (*stream)->send.finish();
  return {};
}

std::expected<ReadResult, StreamError> Connection::read(std::uint64_t id, std::span<std::uint8_t> out) {
  auto stream = usable_stream(id);
  if (!stream) return std::unexpected(stream.error());
  Stream& s = **stream;
  if (!s.can_receive) return std::unexpected(StreamError{StreamErrorKind::WrongDirection});
  if (s.reset_by_peer) return std::unexpected(StreamError{StreamErrorKind::ResetByPeer, *s.reset_by_peer});
  // Reading again after the end repeats the fin with no bytes, as long as the sending half keeps
  // the stream in the map. Once it is freed, usable_stream answers UnknownStream instead.
  if (s.fin_read) return ReadResult{0, true};
  ReadResult result;
  result.bytes = s.recv.read(out);
  // The final size may be known while data before it is still unread or missing, so the end counts
  // as reached only when the read offset arrives there. An empty final frame thus gives a result
  // of 0 bytes with fin.
  result.fin = s.final_size && s.recv.read_offset() == *s.final_size;
  if (result.fin) s.fin_read = true;
  after_consume(s, result.bytes);
  // Must stay last: it may erase the stream and leave s dangling. The result is a local copy and
  // survives.
  if (result.fin) collect_stream(id);
  return result;
}

std::expected<void, StreamError> Connection::reset_stream(std::uint64_t id, std::uint64_t code) {
  auto stream = usable_stream(id);
  if (!stream) return std::unexpected(stream.error());
  Stream& s = **stream;
  if (!s.can_send) return std::unexpected(StreamError{StreamErrorKind::WrongDirection});
  // A second reset keeps the first code, and once the peer has acknowledged everything there is
  // nothing left to abandon. Both count as success.
  if (s.reset_code || s.send.all_acked()) return {};
  s.reset_code = code;
  s.reset_pending = true;
  // The pending flag says which frame is due, and control_streams_ says which streams have one.
  // The two are set together.
  control_streams_.insert(id);
  return {};
}

std::expected<void, StreamError> Connection::stop_sending(std::uint64_t id, std::uint64_t code) {
  auto stream = usable_stream(id);
  if (!stream) return std::unexpected(stream.error());
  Stream& s = **stream;
  if (!s.can_receive) return std::unexpected(StreamError{StreamErrorKind::WrongDirection});
  // Success without a frame when the receiving half is already done or a stop was asked for
  // before; the first code stands.
  if (s.receive_done() || s.stop_code) return {};
  s.stop_code = code;
  s.stop_pending = true;
  control_streams_.insert(id);
  return {};
}

// Returns credit for bytes taken out of a stream, on both levels: the stream's own window and the
// one all streams share. Called by read for the application and by on_stream_frame for discarded
// streams.
void Connection::after_consume(Stream& stream, std::uint64_t count) {
  if (count == 0) return;
  stream.window.consume(count);
  connection_window_.consume(count);
  // Credit goes back once half a window was read, unless the stream's end is known.
  if (!stream.final_size && stream.window.update_due()) {
    stream.window.next_limit();
    stream.window.on_update_sent();
    stream.max_data_pending = true;
    control_streams_.insert(stream.id);
  }
  if (connection_window_.update_due()) connection_window_.next_limit();
}

// Frees the stream if both halves are done and otherwise does nothing, so it can be called
// whenever one half may have ended. The id is taken by value because callers pass stream->id,
// which dies with the erase below.
void Connection::collect_stream(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send_done() || !it->second.receive_done()) return;
  if (!is_client_initiated(id)) {
    const std::size_t d = direction_index(id);
    ++peer_closed_[d];
    // More peer streams once half of the allowance was used and closed.
    const std::uint64_t allowance = d == 0 ? settings_.peer_bidi_streams : settings_.peer_uni_streams;
    const std::uint64_t proposed = peer_closed_[d] + allowance;
    // With an allowance of 100 and a limit of 100, the 50th close proposes 150, which reaches 100
    // + 50 and is announced; the 49th proposes 149 and is not. The floor of 1 demands that the
    // limit really grows even when half the allowance rounds down to 0.
    if (proposed >= peer_limit_[d] + std::max<std::uint64_t>(allowance / 2, 1)) {
      peer_limit_[d] = proposed;
      max_streams_pending_[d] = true;
    }
  }
  control_streams_.erase(id);
  streams_.erase(it);
}

// Finds the stream a peer's frame is about; sending is true when the frame concerns our sending
// half. There are three outcomes: an error that breaks the connection's rules, a null pointer for
// a stream already freed, whose late frames callers ignore, or the stream.
std::expected<Stream*, TransportError> Connection::stream_for_frame(std::uint64_t id, bool sending,
                                                                    std::uint64_t frame_type) {
  if (is_client_initiated(id)) {
    const std::uint64_t opened = is_bidirectional(id) ? next_bidi_index_ : next_uni_index_;
    // The counter tells a stream we never opened, which is an error, from one that was opened and
    // has since been freed, which is not.
    if (stream_index(id) >= opened) {
      return std::unexpected(
          stream_error(TransportErrorCode::StreamStateError, frame_type, "stream not opened"));
    }
  } else {
    const std::size_t d = direction_index(id);
    // Checked before anything is created, so the limit also bounds the loop below. If one stream
    // is open and id 13 arrives, its index is 3 and the loop creates ids 5, 9 and 13.
    if (stream_index(id) >= peer_limit_[d]) {
      return std::unexpected(
          stream_error(TransportErrorCode::StreamLimitError, frame_type, "stream over our limit"));
    }
    // Opening a stream opens every lower one of its kind (RFC 9000 §3.2).
    while (peer_opened_[d] <= stream_index(id)) create_stream(peer_opened_[d]++ << 2 | (id & 3), true);
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;  // finished and freed
  Stream& stream = it->second;
  if (sending ? !stream.can_send : !stream.can_receive) {
    return std::unexpected(stream_error(TransportErrorCode::StreamStateError, frame_type, "wrong direction"));
  }
  return &stream;
}

std::expected<void, TransportError> Connection::on_stream_frame(const StreamFrame& frame) {
  auto found = stream_for_frame(frame.stream_id, false, frame_type::kStream);
  if (!found) return std::unexpected(found.error());
  Stream* stream = *found;
  if (stream == nullptr || stream->reset_by_peer) return {};
  const std::uint64_t end = frame.offset + frame.data.size();
  auto final_error = [] {
    return std::unexpected(
        stream_error(TransportErrorCode::FinalSizeError, frame_type::kStream, "final size changed"));
  };
  // With a final size of 100, a frame ending at 120 fails, and so does a fin at 80. A repeated
  // frame ending at 50 without fin passes.
  if (stream->final_size && (end > *stream->final_size || (frame.fin && end != *stream->final_size))) {
    return final_error();
  }
  if (frame.fin && end < stream->recv.highest()) return final_error();
  // The stream window is checked against the absolute end, the connection's only for growth past
  // the highest offset. If 100 bytes were seen and a frame covers 80 to 130, the connection is
  // charged 30, so retransmitted bytes are not charged twice.
  const std::uint64_t before = stream->recv.highest();
  if (!stream->window.accept(end) || (end > before && !connection_window_.accept_more(end - before))) {
    return std::unexpected(stream_error(TransportErrorCode::FlowControlError, frame_type::kStream,
                                        "data beyond the credit given"));
  }
  if (frame.fin) stream->final_size = end;
  if (stream->fin_read) return {};
  stream->recv.insert(frame.offset, frame.data);
  if (stream->discard) {
    // Nobody takes this stream: what arrives is read at once, so its credit returns.
    const std::uint64_t ready = stream->recv.readable_end() - stream->recv.read_offset();
    stream->recv.consume(static_cast<std::size_t>(ready));
    // read() refuses discarded streams, so the end has to be noted here for the stream to be
    // collected.
    stream->fin_read = stream->final_size && stream->recv.read_offset() == *stream->final_size;
    after_consume(*stream, ready);
    if (stream->fin_read) collect_stream(stream->id);
  }
  return {};
}

std::expected<void, TransportError> Connection::on_reset_stream(const ResetStreamFrame& frame) {
  auto found = stream_for_frame(frame.stream_id, false, frame_type::kResetStream);
  if (!found) return std::unexpected(found.error());
  Stream* stream = *found;
  if (stream == nullptr || stream->reset_by_peer) return {};
  if ((stream->final_size && *stream->final_size != frame.final_size) ||
      frame.final_size < stream->recv.highest()) {
    return std::unexpected(stream_error(TransportErrorCode::FinalSizeError, frame_type::kResetStream,
                                        "reset below data received"));
  }
  // A reset uses up credit as if every byte up to the final size had arrived, which keeps both
  // sides' counts equal. With 100 bytes seen, 40 read and a final size of 150, the connection is
  // charged 50 more here and gets the 110 unread back below.
  const std::uint64_t before = stream->recv.highest();
  if (!stream->window.accept(frame.final_size) ||
      (frame.final_size > before && !connection_window_.accept_more(frame.final_size - before))) {
    return std::unexpected(stream_error(TransportErrorCode::FlowControlError, frame_type::kResetStream,
                                        "final size beyond the credit"));
  }
  stream->final_size = frame.final_size;
  stream->reset_by_peer = frame.application_error;
  // After a reset the peer sends no more on this stream, so neither a stop request nor more stream
  // credit has a purpose.
  stream->stop_pending = false;
  stream->max_data_pending = false;
  // What was never read gives its connection credit back.
  const std::uint64_t unread = frame.final_size - stream->recv.read_offset();
  stream->recv.discard_all();
  connection_window_.consume(unread);
  if (connection_window_.update_due()) connection_window_.next_limit();
  collect_stream(stream->id);
  return {};
}

std::expected<void, TransportError> Connection::on_stop_sending(const StopSendingFrame& frame) {
  auto found = stream_for_frame(frame.stream_id, true, frame_type::kStopSending);
  if (!found) return std::unexpected(found.error());
  Stream* stream = *found;
  if (stream == nullptr) return {};
  // The first code is kept if the frame is repeated. It is recorded even when no reset follows,
  // and writable_stream then reports it to later writes.
  if (!stream->stopped_by_peer) stream->stopped_by_peer = frame.application_error;
  // RFC 9000 §3.5: answered with RESET_STREAM carrying the same code.
  if (!stream->reset_code && !stream->send.all_acked()) {
    stream->reset_code = frame.application_error;
    stream->reset_pending = true;
    control_streams_.insert(stream->id);
  }
  return {};
}

std::expected<void, TransportError> Connection::on_max_stream_data(const MaxStreamDataFrame& frame) {
  auto found = stream_for_frame(frame.stream_id, true, frame_type::kMaxStreamData);
  if (!found) return std::unexpected(found.error());
  if (*found != nullptr) (*found)->credit.raise(frame.maximum);
  return {};
}

}  // namespace kuvo_quic
