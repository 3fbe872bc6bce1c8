/*
 * Turns packet bytes into frames and frames into bytes, one frame per call. For reading,
 * parse_frame takes the type, hands the rest of the input to a FrameParser, and returns the frame
 * with its type and the position where it ended, so a caller can go on to the next one. For
 * writing, emit_frame and encoded_size both refuse what emittable rejects and then run the same
 * write_frame, one into a buffer and one only counting. Parsed data, tokens and reasons stay views
 * into the input, which has to outlive the frame.
 */
#include "kuvo-quic/frame_codec.h"

#include "kuvo-common/varint.h"
#include "kuvo-quic/byte_cursor.h"

namespace kuvo_quic {
namespace {

using namespace frame_type;

// These must match the bits wire_type sets when a STREAM frame is written.
constexpr std::uint64_t kStreamOffsetBit = 0x04;
constexpr std::uint64_t kStreamLengthBit = 0x02;
constexpr std::uint64_t kStreamFinBit = 0x01;
// Stream counts cannot name a stream id beyond 2^62 (RFC 9000 §19.11, §19.14).
constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;
// An ACK range's gap counts the missing numbers minus one, and so does its length
// (RFC 9000 §19.3.1): the next range ends `gap + 2` below the previous one's start.
constexpr std::uint64_t kAckGapBias = 2;

using FrameResult = std::expected<Frame, TransportError>;

// Parses the fields of one frame whose type has already been read. It advances the caller's
// reader, so after a successful parse the reader stands just past the frame.
class FrameParser {
 public:
  FrameParser(ByteReader& in, std::uint64_t type) : in_(in), type_(type) {}

  // Each error carries the type of the frame being parsed, so the caller can tell which frame was
  // at fault.
  TransportError error(TransportErrorCode code, std::string_view reason) const {
    return {code, type_, reason};
  }
  std::unexpected<TransportError> cut() const {
    return std::unexpected(error(TransportErrorCode::FrameEncodingError, "frame cut short"));
  }
  std::unexpected<TransportError> bad(std::string_view reason) const {
    return std::unexpected(error(TransportErrorCode::FrameEncodingError, reason));
  }

  // Reads every varint field in order; false when one is cut.
  template <class... Fields>
  bool varints(Fields&... fields) {
    // The fold over && runs left to right and stops at the first failure, so the argument order is
    // the wire order.
    return (read(fields) && ...);
  }
  bool read(std::uint64_t& field) {
    auto v = in_.varint();
    if (v) field = *v;
    return v.has_value();
  }
  // A length and that many bytes.
  bool run(std::span<const std::uint8_t>& field) {
    // The length comes from the peer and is not trusted: the reader has to supply that many bytes
    // or the frame counts as cut short.
    std::uint64_t length = 0;
    if (!read(length)) return false;
    auto bytes = in_.bytes(length);
    if (bytes) field = *bytes;
    return bytes.has_value();
  }

  // The first zero byte was already read as the type, and `length` starts at 1 to count it. For 00
  // 00 00 01 the loop takes two more, giving length 3, and leaves the 01 to be parsed as a PING.
  FrameResult padding() {
    PaddingFrame f;
    while (!in_.empty() && in_.rest()[0] == 0) {
      in_.u8();
      ++f.length;
    }
    return f;
  }

  // Rebuilds the ranges from differences, highest first. Largest 10 with first range 2 gives 8 to
  // 10; a following gap 1 and length 3 give largest 8 - 1 - 2 = 5 and smallest 5 - 3 = 2, so 6 and
  // 7 are missing.
  FrameResult ack() {
    AckFrame f;
    std::uint64_t largest = 0, range_count = 0, first_range = 0;
    if (!varints(largest, f.ack_delay, range_count, first_range)) return cut();
    // Checked before subtracting, since the unsigned difference would wrap to a huge packet
    // number.
    if (first_range > largest) return bad("ACK range below zero");
    AckRange range{largest - first_range, largest};
    f.ranges.push_back(range);
    // Each range takes at least two bytes, so a false count fails on the input's end.
    for (std::uint64_t i = 0; i < range_count; ++i) {
      std::uint64_t gap = 0, length = 0;
      if (!varints(gap, length)) return cut();
      // `range` still holds the previous range here. With smallest 8, gap 6 ends the next range at
      // 0 and gap 7 is refused.
      if (range.smallest < gap + kAckGapBias) return bad("ACK range below zero");
      range.largest = range.smallest - gap - kAckGapBias;
      if (length > range.largest) return bad("ACK range below zero");
      // Uses the new `largest`, so it has to follow the assignment above.
      range.smallest = range.largest - length;
      f.ranges.push_back(range);
    }
    if (type_ == kAckEcn) {
      EcnCounts ecn;
      if (!varints(ecn.ect0, ecn.ect1, ecn.ce)) return cut();
      f.ecn = ecn;
    }
    return f;
  }

  FrameResult crypto() {
    CryptoFrame f;
    if (!read(f.offset) || !run(f.data)) return cut();
    // Both terms are below 2^62, so the 64-bit sum cannot wrap before it is compared.
    if (f.offset + f.data.size() > kuvo_common::kVarintMax) return bad("CRYPTO beyond 2^62");
    return f;
  }

  FrameResult new_token() {
    NewTokenFrame f;
    if (!run(f.token)) return cut();
    if (f.token.empty()) return bad("empty NEW_TOKEN");
    return f;
  }

  FrameResult stream() {
    StreamFrame f;
    f.fin = type_ & kStreamFinBit;
    f.has_length = type_ & kStreamLengthBit;
    if (!read(f.stream_id)) return cut();
    // Without the offset bit the field is absent and the offset stays 0, the start of the stream.
    if ((type_ & kStreamOffsetBit) && !read(f.offset)) return cut();
    if (f.has_length) {
      if (!run(f.data)) return cut();
    } else {
      // No length means the data is the remainder of the input. Skipping it moves the reader to
      // the end, so the position returned leaves nothing to be parsed as another frame.
      f.data = in_.rest();
      in_.skip_rest();
    }
    if (f.offset + f.data.size() > kuvo_common::kVarintMax) return bad("STREAM beyond 2^62");
    return f;
  }

  // Shared by MAX_STREAMS and STREAMS_BLOCKED, which have the same layout but name their count
  // differently.
  template <class Limits>
  FrameResult stream_count(bool bidirectional) {
    Limits f;
    f.bidirectional = bidirectional;
    std::uint64_t count = 0;
    if (!read(count)) return cut();
    if (count > kMaxStreamCount) return bad("stream count beyond 2^60");
    if constexpr (std::is_same_v<Limits, MaxStreamsFrame>) {
      f.maximum = count;
    } else {
      f.limit = count;
    }
    return f;
  }

  FrameResult new_connection_id() {
    NewConnectionIdFrame f;
    if (!varints(f.sequence, f.retire_prior_to)) return cut();
    auto length = in_.u8();
    if (!length) return cut();
    // Has to come before the id is built: the result of ConnectionId::from is dereferenced below
    // without a check.
    if (*length == 0 || *length > kMaxConnectionIdLength) return bad("connection id length");
    auto id = in_.bytes(*length);
    if (!id || !in_.copy_to(f.reset_token)) return cut();
    f.connection_id = *ConnectionId::from(*id);
    if (f.retire_prior_to > f.sequence) return bad("retire_prior_to past the sequence number");
    return f;
  }

  template <class Path>
  FrameResult path() {
    Path f;
    if (!in_.copy_to(f.data)) return cut();
    return f;
  }

  FrameResult connection_close() {
    ConnectionCloseFrame f;
    f.application = type_ == kConnectionCloseApplication;
    if (!read(f.error_code)) return cut();
    // Only the transport's close (0x1c) carries the type of the frame that caused it; an
    // application's close goes straight on to the reason.
    if (!f.application && !read(f.frame_type)) return cut();
    if (!run(f.reason)) return cut();
    return f;
  }

  FrameResult datagram() {
    DatagramFrame f;
    f.has_length = type_ == kDatagramWithLength;
    if (f.has_length) {
      if (!run(f.data)) return cut();
    } else {
      f.data = in_.rest();
      in_.skip_rest();
    }
    return f;
  }

  FrameResult parse() {
    // STREAM takes eight type numbers, 0x08 to 0x0f, for its three flag bits, so it is matched as
    // a range before the switch.
    if (type_ >= kStream && type_ <= kStreamLast) return stream();
    switch (type_) {
      case kPadding: return padding();
      case kPing: return PingFrame{};
      case kAck:
      case kAckEcn: return ack();
      case kResetStream: {
        ResetStreamFrame f;
        if (!varints(f.stream_id, f.application_error, f.final_size)) return cut();
        return f;
      }
      case kStopSending: {
        StopSendingFrame f;
        if (!varints(f.stream_id, f.application_error)) return cut();
        return f;
      }
      case kCrypto: return crypto();
      case kNewToken: return new_token();
      case kMaxData: {
        MaxDataFrame f;
        if (!read(f.maximum)) return cut();
        return f;
      }
      case kMaxStreamData: {
        MaxStreamDataFrame f;
        if (!varints(f.stream_id, f.maximum)) return cut();
        return f;
      }
      case kMaxStreamsBidi:
      case kMaxStreamsUni: return stream_count<MaxStreamsFrame>(type_ == kMaxStreamsBidi);
      case kDataBlocked: {
        DataBlockedFrame f;
        if (!read(f.limit)) return cut();
        return f;
      }
      case kStreamDataBlocked: {
        StreamDataBlockedFrame f;
        if (!varints(f.stream_id, f.limit)) return cut();
        return f;
      }
      case kStreamsBlockedBidi:
      case kStreamsBlockedUni: return stream_count<StreamsBlockedFrame>(type_ == kStreamsBlockedBidi);
      case kNewConnectionId: return new_connection_id();
      case kRetireConnectionId: {
        RetireConnectionIdFrame f;
        if (!read(f.sequence)) return cut();
        return f;
      }
      case kPathChallenge: return path<PathChallengeFrame>();
      case kPathResponse: return path<PathResponseFrame>();
      case kConnectionClose:
      case kConnectionCloseApplication: return connection_close();
      case kHandshakeDone: return HandshakeDoneFrame{};
      case kDatagram:
      case kDatagramWithLength: return datagram();
      default: return bad("unknown frame type");
    }
  }

 private:
  // A reference, not a copy: parse_frame reads the end position from this same reader afterwards.
  ByteReader& in_;
  std::uint64_t type_;
};

// One description of every frame's layout, for writing and for counting.
void write_frame(ByteWriter& w, const Frame& frame) {
  // Taken from the fields, so the flag bits agree with the optional fields written below.
  const std::uint64_t type = wire_type(frame);
  auto with_length = [&w](std::span<const std::uint8_t> bytes) {
    w.varint(bytes.size());
    w.bytes(bytes);
  };
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, PaddingFrame>) {
          // A PADDING frame is its type byte 0x00 repeated, so returning before the type is
          // written keeps length 3 at three bytes, not four.
          w.zeros(f.length);
          return;
        }
        w.varint(type);
        if constexpr (std::is_same_v<T, AckFrame>) {
          // Needs at least one range, which emittable has checked by the time this runs.
          const AckRange& first = f.ranges.front();
          w.varint(first.largest);
          w.varint(f.ack_delay);
          // The count leaves out the first range, which is written separately.
          w.varint(f.ranges.size() - 1);
          w.varint(first.largest - first.smallest);
          for (std::size_t i = 1; i < f.ranges.size(); ++i) {
            // The inverse of the parser's step: 8 to 10 followed by 2 to 5 gives gap 8 - 5 - 2 = 1
            // and length 3. Adjacent or overlapping ranges would wrap here, which is why emittable
            // refuses them.
            w.varint(f.ranges[i - 1].smallest - f.ranges[i].largest - kAckGapBias);
            w.varint(f.ranges[i].largest - f.ranges[i].smallest);
          }
          if (f.ecn) {
            w.varint(f.ecn->ect0);
            w.varint(f.ecn->ect1);
            w.varint(f.ecn->ce);
          }
        } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
          w.varint(f.stream_id);
          w.varint(f.application_error);
          w.varint(f.final_size);
        } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
          w.varint(f.stream_id);
          w.varint(f.application_error);
        } else if constexpr (std::is_same_v<T, CryptoFrame>) {
          w.varint(f.offset);
          with_length(f.data);
        } else if constexpr (std::is_same_v<T, NewTokenFrame>) {
          with_length(f.token);
        } else if constexpr (std::is_same_v<T, StreamFrame>) {
          w.varint(f.stream_id);
          // The same test as in wire_type; if the two differed, a reader would take the offset for
          // data or data for the offset.
          if (f.offset != 0) w.varint(f.offset);
          if (f.has_length) {
            with_length(f.data);
          } else {
            w.bytes(f.data);
          }
        } else if constexpr (std::is_same_v<T, MaxDataFrame> || std::is_same_v<T, MaxStreamsFrame>) {
          w.varint(f.maximum);
        } else if constexpr (std::is_same_v<T, DataBlockedFrame> || std::is_same_v<T, StreamsBlockedFrame>) {
          w.varint(f.limit);
        } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
          w.varint(f.stream_id);
          w.varint(f.maximum);
        } else if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) {
          w.varint(f.stream_id);
          w.varint(f.limit);
        } else if constexpr (std::is_same_v<T, NewConnectionIdFrame>) {
          w.varint(f.sequence);
          w.varint(f.retire_prior_to);
          w.u8(f.connection_id.length);
          w.bytes(f.connection_id.view());
          w.bytes(f.reset_token);
        } else if constexpr (std::is_same_v<T, RetireConnectionIdFrame>) {
          w.varint(f.sequence);
        } else if constexpr (std::is_same_v<T, PathChallengeFrame> || std::is_same_v<T, PathResponseFrame>) {
          w.bytes(f.data);
        } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
          w.varint(f.error_code);
          if (!f.application) w.varint(f.frame_type);
          with_length(f.reason);
        } else if constexpr (std::is_same_v<T, DatagramFrame>) {
          if (f.has_length) {
            with_length(f.data);
          } else {
            w.bytes(f.data);
          }
        }
      },
      frame);
}

// What the format cannot express; everything else is the buffer's size.
bool emittable(const Frame& frame) {
  if (const auto* ack = std::get_if<AckFrame>(&frame)) {
    if (ack->ranges.empty()) return false;
    for (std::size_t i = 0; i < ack->ranges.size(); ++i) {
      if (ack->ranges[i].smallest > ack->ranges[i].largest) return false;
      // At least one number must be missing between ranges. Below a range starting at 8, the next
      // may end at 6 (gap 0) but not at 7, which belongs in the same range.
      if (i > 0 && ack->ranges[i].largest + kAckGapBias > ack->ranges[i - 1].smallest) return false;
    }
  }
  if (const auto* id = std::get_if<NewConnectionIdFrame>(&frame)) {
    return id->connection_id.length > 0 && id->retire_prior_to <= id->sequence;
  }
  // Zero padding would write no bytes at all, not even a type.
  if (const auto* padding = std::get_if<PaddingFrame>(&frame)) return padding->length > 0;
  return true;
}

}  // namespace

// Parses the frame at the start of `bytes`; empty input is an error, so a caller looping over a
// packet stops once nothing is left.
std::expected<ParsedFrame, TransportError> parse_frame(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  bool minimal = true;
  auto type = in.minimal_varint(minimal);
  if (!type)
    return std::unexpected(TransportError{TransportErrorCode::FrameEncodingError, 0, "frame cut short"});
  // RFC 9000 §12.4: frame types use their shortest encoding.
  if (!minimal) {
    // The type is known by now and goes into the error, unlike in the cut case above, which
    // reports 0.
    return std::unexpected(
        TransportError{TransportErrorCode::ProtocolViolation, *type, "frame type not minimal"});
  }
  FrameParser parser(in, *type);
  auto frame = parser.parse();
  if (!frame) return std::unexpected(frame.error());
  return ParsedFrame{std::move(*frame), *type, in.position()};
}

// Gives 0 for a frame that emittable rejects. Otherwise it runs the real writer in counting mode,
// so a layout change in write_frame changes the size with it.
std::size_t encoded_size(const Frame& frame) {
  if (!emittable(frame)) return 0;
  ByteWriter w = ByteWriter::counting();
  write_frame(w, frame);
  return w.position();
}

std::expected<std::size_t, EmitError> emit_frame(const Frame& frame, std::span<std::uint8_t> out) {
  if (!emittable(frame)) return std::unexpected(EmitError::BadFields);
  ByteWriter w(out);
  write_frame(w, frame);
  // Tested before the room check, so a frame with bad fields is reported as such even when the
  // buffer is also too small; a larger buffer would not help it.
  if (w.invalid()) return std::unexpected(EmitError::BadFields);
  if (w.overflowed()) return std::unexpected(EmitError::NoRoom);
  return w.position();
}

// Takes the wire type, so both ACK types and both CONNECTION_CLOSE types have to be listed. Any
// other number, known or not, counts as ack-eliciting.
bool is_ack_eliciting(std::uint64_t type) {
  return type != kPadding && type != kAck && type != kAckEcn && type != kConnectionClose &&
         type != kConnectionCloseApplication;
}

}  // namespace kuvo_quic
