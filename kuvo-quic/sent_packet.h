#pragma once
// What a sent packet carried, as far as recovery needs it: not the bytes, but which
// ranges and control frames to resend if it is lost and which to release once it is
// acknowledged (RFC 9000 §13.3: frames are resent, packets never).
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "kuvo-quic/quic_time.h"

namespace kuvo_quic {

struct SentCrypto {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct SentStream {
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool fin = false;
};

// Control frames whose current value is sent again when lost.
enum class ControlFrame : std::uint8_t {
  MaxData,
  MaxStreamData,  // of `id`
  MaxStreamsBidi,
  MaxStreamsUni,
  DataBlocked,
  StreamDataBlocked,  // of `id`
  StreamsBlockedBidi,
  StreamsBlockedUni,
  ResetStream,         // of `id`
  StopSending,         // of `id`
  RetireConnectionId,  // sequence `id`
};

struct SentControl {
  ControlFrame kind = ControlFrame::MaxData;
  std::uint64_t id = 0;
};

// An ACK frame we sent, up to `largest`: once acknowledged, older numbers need no report.
struct SentAck {
  std::uint64_t largest = 0;
};

using SentFrame = std::variant<SentCrypto, SentStream, SentControl, SentAck>;

struct SentPacket {
  std::uint64_t number = 0;
  QuicTime time_sent{0};
  std::size_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  std::vector<SentFrame> frames;
};

}  // namespace kuvo_quic
