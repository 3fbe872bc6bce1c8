/*
 * Steps through a payload frame by frame and checks each frame's type against the kind of packet
 * it came in. The rules are bit sets: packets_carrying gives the packets a frame may travel in,
 * bit_of gives the current packet's bit, and an empty intersection refuses the frame.
 * PayloadReader keeps the unread bytes and one flag, and after an error it sets both so that later
 * calls report the end.
 */
#include "kuvo-quic/packet_payload.h"

namespace kuvo_quic {
namespace {

using namespace frame_type;

// Table 3's "Pkts" column as bits.
enum PacketTypeBit : std::uint8_t {
  // Distinct powers of two, so that sets can be combined with | and tested with &.
  kInInitial = 1,
  kInZeroRtt = 2,
  kInHandshake = 4,
  kInOneRtt = 8,
};
constexpr std::uint8_t kEveryPacket = kInInitial | kInZeroRtt | kInHandshake | kInOneRtt;
constexpr std::uint8_t kApplicationPackets = kInZeroRtt | kInOneRtt;
// ACK and CRYPTO: every space but 0-RTT, which a client never receives anyway.
constexpr std::uint8_t kHandshakeSpaces = kInInitial | kInHandshake | kInOneRtt;

std::uint8_t packets_carrying(std::uint64_t type) {
  // STREAM takes up a range of type values, since its low bits are flags, and is matched before
  // the switch on single values.
  if (type >= kStream && type <= kStreamLast) return kApplicationPackets;
  switch (type) {
    case kPadding:
    case kPing:
    case kConnectionClose: return kEveryPacket;
    case kAck:
    case kAckEcn:
    case kCrypto: return kHandshakeSpaces;
    case kNewToken:
    case kPathResponse:
    case kHandshakeDone: return kInOneRtt;
    case kResetStream:
    case kStopSending:
    case kMaxData:
    case kMaxStreamData:
    case kMaxStreamsBidi:
    case kMaxStreamsUni:
    case kDataBlocked:
    case kStreamDataBlocked:
    case kStreamsBlockedBidi:
    case kStreamsBlockedUni:
    case kNewConnectionId:
    case kRetireConnectionId:
    case kPathChallenge:
    case kConnectionCloseApplication:
    case kDatagram:
    case kDatagramWithLength: return kApplicationPackets;
    // An unknown type belongs to no packet, so frame_allowed_in refuses it everywhere.
    default: return 0;
  }
}

std::uint8_t bit_of(PacketType packet) {
  switch (packet) {
    case PacketType::Initial: return kInInitial;
    case PacketType::ZeroRtt: return kInZeroRtt;
    case PacketType::Handshake: return kInHandshake;
    case PacketType::OneRtt: return kInOneRtt;
    // These packets hold no frames, so no type is allowed in them.
    case PacketType::Retry:
    case PacketType::VersionNegotiation: return 0;
  }
  return 0;
}

}  // namespace

bool frame_allowed_in(std::uint64_t type, PacketType packet) {
  // For a STREAM frame in a Handshake packet this is 10 & 4, which is 0 and refused; for ACK it is
  // 13 & 4, which is nonzero.
  return packets_carrying(type) & bit_of(packet);
}

std::expected<std::optional<ParsedFrame>, TransportError> PayloadReader::next() {
  if (rest_.empty()) {
    // The flag tells a payload that has been read to its end from one that was empty at the start.
    if (any_frame_) return std::nullopt;
    any_frame_ = true;  // reported once
    return std::unexpected(TransportError{TransportErrorCode::ProtocolViolation, 0, "packet without frames"});
  }
  auto frame = parse_frame(rest_);
  if (!frame) {
    // Dropping the rest and setting the flag makes the next call return nothing instead of parsing
    // again or reporting an empty packet.
    rest_ = {};
    any_frame_ = true;
    return std::unexpected(frame.error());
  }
  // Runs after parsing, so a malformed frame is reported with its parse error even if its type is
  // also forbidden here.
  if (!frame_allowed_in(frame->type, packet_)) {
    rest_ = {};
    any_frame_ = true;
    return std::unexpected(TransportError{TransportErrorCode::ProtocolViolation, frame->type,
                                          "frame not allowed in this packet"});
  }
  rest_ = rest_.subspan(frame->length);
  any_frame_ = true;
  return std::move(*frame);
}

}  // namespace kuvo_quic
