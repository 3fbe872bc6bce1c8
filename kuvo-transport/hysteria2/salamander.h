#pragma once
// The hysteria2 obfuscation of one UDP datagram: 8 random salt bytes, then the QUIC
// packet XORed with BLAKE2b-256(password ‖ salt) repeated. No integrity of its own: a
// wrong password yields garbage that the QUIC layer refuses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace kuvo_transport::hysteria2 {

inline constexpr std::size_t kSalamanderSaltSize = 8;
inline constexpr std::size_t kSalamanderKeySize = 32;
// Salt plus the shortest packet worth decoding.
inline constexpr std::size_t kSalamanderMinDatagram = 16;

using SalamanderSalt = std::array<std::uint8_t, kSalamanderSaltSize>;
using SalamanderKey = std::array<std::uint8_t, kSalamanderKeySize>;

enum class SalamanderError { TooShort, NoRoom };

SalamanderKey salamander_key(std::span<const std::uint8_t> password, const SalamanderSalt& salt);

// Writes salt ‖ obfuscated packet into `out`, which holds exactly packet + 8 bytes.
void salamander_seal(std::span<const std::uint8_t> password, const SalamanderSalt& salt,
                     std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);

// Decodes `datagram` into `out` and returns the packet's length. `out` may be the
// datagram's own buffer (decoded in place) or another of at least datagram − 8 bytes.
std::expected<std::size_t, SalamanderError> salamander_open(std::span<const std::uint8_t> password,
                                                            std::span<const std::uint8_t> datagram,
                                                            std::span<std::uint8_t> out);

}  // namespace kuvo_transport::hysteria2
