#pragma once
// Reading and writing single frames. A frame cut short, or with a field outside its
// limits, is FRAME_ENCODING_ERROR (RFC 9000 §12.4, §19); which packets may carry which
// frames is the payload reader's concern.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kuvo-quic/emit_error.h"
#include "kuvo-quic/frame.h"
#include "kuvo-quic/transport_error.h"

namespace kuvo_quic {

struct ParsedFrame {
  Frame frame;
  std::uint64_t type = 0;  // as it was on the wire
  std::size_t length = 0;  // bytes it took, type included
};

// The frame at the start of `bytes`; views in the result point into `bytes`.
std::expected<ParsedFrame, TransportError> parse_frame(std::span<const std::uint8_t> bytes);

// Bytes emit_frame writes for `frame`; 0 when its fields break the format.
std::size_t encoded_size(const Frame& frame);

// Writes `frame` at the start of `out`; returns the bytes written.
std::expected<std::size_t, EmitError> emit_frame(const Frame& frame, std::span<std::uint8_t> out);

// Frames that oblige the peer to acknowledge (RFC 9002 §2): all but PADDING, ACK and
// CONNECTION_CLOSE.
bool is_ack_eliciting(std::uint64_t type);

}  // namespace kuvo_quic
