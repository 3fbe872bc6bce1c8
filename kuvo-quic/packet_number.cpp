#include "kuvo-quic/packet_number.h"

#include <bit>

namespace kuvo_quic {

std::size_t packet_number_length(std::uint64_t packet_number, std::optional<std::uint64_t> largest_acked) {
  const std::uint64_t unacked = largest_acked ? packet_number - *largest_acked : packet_number + 1;
  // One bit more than the range needs, so the receiver's half window covers it.
  const std::size_t bits = static_cast<std::size_t>(std::bit_width(unacked)) + 1;
  const std::size_t bytes = (bits + 7) / 8;
  return bytes > kMaxPacketNumberLength ? kMaxPacketNumberLength : bytes;
}

std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest_received, std::uint64_t truncated,
                                   std::size_t length) {
  const std::uint64_t expected = largest_received ? *largest_received + 1 : 0;
  const std::uint64_t window = std::uint64_t{1} << (8 * length);
  const std::uint64_t half_window = window / 2;
  const std::uint64_t candidate = (expected & ~(window - 1)) | truncated;
  // Written without subtractions that could go below zero.
  if (candidate + half_window <= expected && candidate < (std::uint64_t{1} << 62) - window) {
    return candidate + window;
  }
  if (candidate > expected + half_window && candidate >= window) return candidate - window;
  return candidate;
}

}  // namespace kuvo_quic
