#pragma once
// The Retry integrity tag (RFC 9001 §5.8; draft 29's key for draft versions 29 to 32).
#include <cstdint>
#include <span>

namespace kuvo_quic {

// True when the last 16 bytes of `payload` authenticate the pseudo-packet made of the
// original destination id, the Retry header and the rest of the payload.
bool check_retry_tag(std::span<const std::uint8_t> original_destination_id,
                     std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
                     int version_index);

}  // namespace kuvo_quic
