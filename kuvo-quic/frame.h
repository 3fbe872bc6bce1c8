#pragma once
// The frames of RFC 9000 §19 and RFC 9221's DATAGRAM as plain structs. Data, tokens and
// reasons are views into the packet they were parsed from (or that the sender keeps
// alive while emitting), so nothing is copied on the way in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kuvo-quic/transport_params.h"

namespace kuvo_quic {

namespace frame_type {
inline constexpr std::uint64_t kPadding = 0x00;
inline constexpr std::uint64_t kPing = 0x01;
inline constexpr std::uint64_t kAck = 0x02;
inline constexpr std::uint64_t kAckEcn = 0x03;
inline constexpr std::uint64_t kResetStream = 0x04;
inline constexpr std::uint64_t kStopSending = 0x05;
inline constexpr std::uint64_t kCrypto = 0x06;
inline constexpr std::uint64_t kNewToken = 0x07;
inline constexpr std::uint64_t kStream = 0x08;  // to 0x0f: bits OFF 0x04, LEN 0x02, FIN 0x01
inline constexpr std::uint64_t kStreamLast = 0x0f;
inline constexpr std::uint64_t kMaxData = 0x10;
inline constexpr std::uint64_t kMaxStreamData = 0x11;
inline constexpr std::uint64_t kMaxStreamsBidi = 0x12;
inline constexpr std::uint64_t kMaxStreamsUni = 0x13;
inline constexpr std::uint64_t kDataBlocked = 0x14;
inline constexpr std::uint64_t kStreamDataBlocked = 0x15;
inline constexpr std::uint64_t kStreamsBlockedBidi = 0x16;
inline constexpr std::uint64_t kStreamsBlockedUni = 0x17;
inline constexpr std::uint64_t kNewConnectionId = 0x18;
inline constexpr std::uint64_t kRetireConnectionId = 0x19;
inline constexpr std::uint64_t kPathChallenge = 0x1a;
inline constexpr std::uint64_t kPathResponse = 0x1b;
inline constexpr std::uint64_t kConnectionClose = 0x1c;
inline constexpr std::uint64_t kConnectionCloseApplication = 0x1d;
inline constexpr std::uint64_t kHandshakeDone = 0x1e;
inline constexpr std::uint64_t kDatagram = 0x30;
inline constexpr std::uint64_t kDatagramWithLength = 0x31;
}  // namespace frame_type

// A run of PADDING bytes, read as one frame.
struct PaddingFrame {
  std::size_t length = 1;
  bool operator==(const PaddingFrame&) const = default;
};

struct PingFrame {
  bool operator==(const PingFrame&) const = default;
};

// Acknowledged numbers from `smallest` to `largest`, both included.
struct AckRange {
  std::uint64_t smallest = 0;
  std::uint64_t largest = 0;
  bool operator==(const AckRange&) const = default;
};

struct EcnCounts {
  std::uint64_t ect0 = 0;
  std::uint64_t ect1 = 0;
  std::uint64_t ce = 0;
  bool operator==(const EcnCounts&) const = default;
};

struct AckFrame {
  std::uint64_t ack_delay = 0;  // in units of 2^ack_delay_exponent microseconds
  // Highest first, disjoint and not adjacent; never empty.
  std::vector<AckRange> ranges;
  std::optional<EcnCounts> ecn;
  bool operator==(const AckFrame&) const = default;
};

struct ResetStreamFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t application_error = 0;
  std::uint64_t final_size = 0;
  bool operator==(const ResetStreamFrame&) const = default;
};

struct StopSendingFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t application_error = 0;
  bool operator==(const StopSendingFrame&) const = default;
};

struct CryptoFrame {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
  bool operator==(const CryptoFrame& o) const;
};

struct NewTokenFrame {
  std::span<const std::uint8_t> token;
  bool operator==(const NewTokenFrame& o) const;
};

struct StreamFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
  bool fin = false;
  // Without a length the data runs to the end of the packet, so only the last frame
  // may leave it out.
  bool has_length = true;
  bool operator==(const StreamFrame& o) const;
};

struct MaxDataFrame {
  std::uint64_t maximum = 0;
  bool operator==(const MaxDataFrame&) const = default;
};

struct MaxStreamDataFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t maximum = 0;
  bool operator==(const MaxStreamDataFrame&) const = default;
};

struct MaxStreamsFrame {
  bool bidirectional = true;
  std::uint64_t maximum = 0;
  bool operator==(const MaxStreamsFrame&) const = default;
};

struct DataBlockedFrame {
  std::uint64_t limit = 0;
  bool operator==(const DataBlockedFrame&) const = default;
};

struct StreamDataBlockedFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t limit = 0;
  bool operator==(const StreamDataBlockedFrame&) const = default;
};

struct StreamsBlockedFrame {
  bool bidirectional = true;
  std::uint64_t limit = 0;
  bool operator==(const StreamsBlockedFrame&) const = default;
};

struct NewConnectionIdFrame {
  std::uint64_t sequence = 0;
  std::uint64_t retire_prior_to = 0;
  ConnectionId connection_id;
  StatelessResetToken reset_token{};
  bool operator==(const NewConnectionIdFrame&) const = default;
};

struct RetireConnectionIdFrame {
  std::uint64_t sequence = 0;
  bool operator==(const RetireConnectionIdFrame&) const = default;
};

inline constexpr std::size_t kPathDataLength = 8;
using PathData = std::array<std::uint8_t, kPathDataLength>;

struct PathChallengeFrame {
  PathData data{};
  bool operator==(const PathChallengeFrame&) const = default;
};

struct PathResponseFrame {
  PathData data{};
  bool operator==(const PathResponseFrame&) const = default;
};

struct ConnectionCloseFrame {
  bool application = false;  // 0x1d: an application's code and no frame type
  std::uint64_t error_code = 0;
  std::uint64_t frame_type = 0;  // 0x1c only
  std::span<const std::uint8_t> reason;
  bool operator==(const ConnectionCloseFrame& o) const;
};

struct HandshakeDoneFrame {
  bool operator==(const HandshakeDoneFrame&) const = default;
};

struct DatagramFrame {
  std::span<const std::uint8_t> data;
  bool has_length = true;
  bool operator==(const DatagramFrame& o) const;
};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                           NewConnectionIdFrame, RetireConnectionIdFrame, PathChallengeFrame,
                           PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// The type the frame goes on the wire with (the STREAM and DATAGRAM flag bits included).
std::uint64_t wire_type(const Frame& frame);

}  // namespace kuvo_quic
