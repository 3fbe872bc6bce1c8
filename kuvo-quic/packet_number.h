#pragma once
// Packet numbers on the wire (RFC 9000 §17.1, Appendix A): a sender writes the low 1 to
// 4 bytes, enough for the receiver to place the number within half a window of the
// next one it expects.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kuvo_quic {

inline constexpr std::uint64_t kMaxPacketNumber = (std::uint64_t{1} << 62) - 1;
inline constexpr std::size_t kMaxPacketNumberLength = 4;

// Bytes to send `packet_number` in, when the peer has acknowledged up to
// `largest_acked` (none yet: nothing). Twice the unacknowledged range must fit.
std::size_t packet_number_length(std::uint64_t packet_number, std::optional<std::uint64_t> largest_acked);

// The full number closest to the next one expected after `largest_received` whose low
// `length` bytes are `truncated`.
std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest_received, std::uint64_t truncated,
                                   std::size_t length);

}  // namespace kuvo_quic
