#pragma once
// How much PADDING a packet needs: a datagram that carries an Initial is at least 1200
// bytes (RFC 9000 §14.1), so a server can answer it without amplification limits; and
// every packet leaves room for the header-protection sample (RFC 9001 §5.4.2).
#include <cstddef>

namespace kuvo_quic {

inline constexpr std::size_t kMinInitialDatagramSize = 1200;

// The sample starts 4 bytes after the packet number's first byte and is 16 bytes long;
// the AEAD tag gives 16 of those, the packet number and payload the other 4.
inline constexpr std::size_t kMinNumberAndPayloadLength = 4;

// Bytes of PADDING the datagram being built still needs, `datagram_length` bytes so far
// with every tag counted.
constexpr std::size_t initial_datagram_padding(std::size_t datagram_length, bool carries_initial) {
  return carries_initial && datagram_length < kMinInitialDatagramSize
             ? kMinInitialDatagramSize - datagram_length
             : 0;
}

// Bytes of PADDING a payload of `payload_length` plaintext bytes needs behind a packet
// number of `packet_number_length` bytes so that the sample exists.
constexpr std::size_t sample_padding(std::size_t packet_number_length, std::size_t payload_length) {
  const std::size_t have = packet_number_length + payload_length;
  return have < kMinNumberAndPayloadLength ? kMinNumberAndPayloadLength - have : 0;
}

}  // namespace kuvo_quic
