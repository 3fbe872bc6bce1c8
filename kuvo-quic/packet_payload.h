#pragma once
// Walks the frames of a decrypted packet payload and holds them to the rules of the
// packet's type (RFC 9000 §12.4, Table 3; RFC 9221 §4): a frame the type may not carry,
// or a payload with no frame at all, is PROTOCOL_VIOLATION.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kuvo-quic/frame_codec.h"
#include "kuvo-quic/packet_header.h"

namespace kuvo_quic {

// Whether a frame of wire type `type` may arrive in a packet of type `packet`.
bool frame_allowed_in(std::uint64_t type, PacketType packet);

class PayloadReader {
 public:
  PayloadReader(std::span<const std::uint8_t> payload, PacketType packet) : rest_(payload), packet_(packet) {}

  // The next frame, nothing at the end, or the error that closes the connection (after
  // which the reader gives nothing more).
  std::expected<std::optional<ParsedFrame>, TransportError> next();

 private:
  std::span<const std::uint8_t> rest_;
  PacketType packet_;
  bool any_frame_ = false;
};

}  // namespace kuvo_quic
