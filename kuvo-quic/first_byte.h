#pragma once
// The bits of a QUIC packet's first byte (RFC 9000 §17.2, §17.3; RFC 8999).
#include <cstdint>

namespace kuvo_quic::first_byte {

inline constexpr std::uint8_t kLongHeaderBit = 0x80;
inline constexpr std::uint8_t kFixedBit = 0x40;
inline constexpr std::uint8_t kSpinBit = 0x20;                 // short headers
inline constexpr std::uint8_t kKeyPhaseBit = 0x04;             // short headers
inline constexpr std::uint8_t kPacketNumberLengthBits = 0x03;  // under header protection

}  // namespace kuvo_quic::first_byte
