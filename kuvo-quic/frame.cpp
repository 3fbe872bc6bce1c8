/*
 * Compares frames by content and maps a frame to the type number it is written with. The frames
 * that hold views need hand-written equality; the others default theirs in the header. The type
 * number is worked out from the frame's fields, so a flag such as `fin` is kept in one place, and
 * the frame writer calls wire_type before it writes a frame's fields.
 */
#include "kuvo-quic/frame.h"

#include <algorithm>

namespace kuvo_quic {
namespace {

// std::span has no operator==, so a defaulted comparison of a struct holding one would be deleted.
// This compares length and bytes, so views into different buffers are equal when their contents
// are.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// Depends on T, so the static_assert below fires only when the visitor is instantiated for a type
// with no branch: adding a frame to the variant without a type number stops the build.
template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace

bool CryptoFrame::operator==(const CryptoFrame& o) const {
  return offset == o.offset && same_bytes(data, o.data);
}
bool NewTokenFrame::operator==(const NewTokenFrame& o) const { return same_bytes(token, o.token); }
// `has_length` counts too: the same data with and without a length field is two different frames.
bool StreamFrame::operator==(const StreamFrame& o) const {
  return stream_id == o.stream_id && offset == o.offset && fin == o.fin && has_length == o.has_length &&
         same_bytes(data, o.data);
}
bool ConnectionCloseFrame::operator==(const ConnectionCloseFrame& o) const {
  return application == o.application && error_code == o.error_code && frame_type == o.frame_type &&
         same_bytes(reason, o.reason);
}
bool DatagramFrame::operator==(const DatagramFrame& o) const {
  return has_length == o.has_length && same_bytes(data, o.data);
}

std::uint64_t wire_type(const Frame& frame) {
  using namespace frame_type;
  return std::visit(
      [](const auto& f) -> std::uint64_t {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, PaddingFrame>)
          return kPadding;
        else if constexpr (std::is_same_v<T, PingFrame>)
          return kPing;
        else if constexpr (std::is_same_v<T, AckFrame>)
          return f.ecn ? kAckEcn : kAck;
        else if constexpr (std::is_same_v<T, ResetStreamFrame>)
          return kResetStream;
        else if constexpr (std::is_same_v<T, StopSendingFrame>)
          return kStopSending;
        else if constexpr (std::is_same_v<T, CryptoFrame>)
          return kCrypto;
        else if constexpr (std::is_same_v<T, NewTokenFrame>)
          return kNewToken;
        else if constexpr (std::is_same_v<T, StreamFrame>) {
          // The offset bit follows from the value, so offset 0 is left off the wire. Offset 0 with
          // a length and fin gives 0x08 | 0x02 | 0x01 = 0x0b.
          return kStream | (f.offset != 0 ? 0x04 : 0) | (f.has_length ? 0x02 : 0) | (f.fin ? 0x01 : 0);
        } else if constexpr (std::is_same_v<T, MaxDataFrame>)
          return kMaxData;
        else if constexpr (std::is_same_v<T, MaxStreamDataFrame>)
          return kMaxStreamData;
        else if constexpr (std::is_same_v<T, MaxStreamsFrame>)
          return f.bidirectional ? kMaxStreamsBidi : kMaxStreamsUni;
        else if constexpr (std::is_same_v<T, DataBlockedFrame>)
          return kDataBlocked;
        else if constexpr (std::is_same_v<T, StreamDataBlockedFrame>)
          return kStreamDataBlocked;
        else if constexpr (std::is_same_v<T, StreamsBlockedFrame>) {
          return f.bidirectional ? kStreamsBlockedBidi : kStreamsBlockedUni;
        } else if constexpr (std::is_same_v<T, NewConnectionIdFrame>)
          return kNewConnectionId;
        else if constexpr (std::is_same_v<T, RetireConnectionIdFrame>)
          return kRetireConnectionId;
        else if constexpr (std::is_same_v<T, PathChallengeFrame>)
          return kPathChallenge;
        else if constexpr (std::is_same_v<T, PathResponseFrame>)
          return kPathResponse;
        else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
          return f.application ? kConnectionCloseApplication : kConnectionClose;
        } else if constexpr (std::is_same_v<T, HandshakeDoneFrame>)
          return kHandshakeDone;
        else if constexpr (std::is_same_v<T, DatagramFrame>)
          return f.has_length ? kDatagramWithLength : kDatagram;
        else
          static_assert(kAlwaysFalse<T>);
      },
      frame);
}

}  // namespace kuvo_quic
