#pragma once
// Splits a received UDP datagram into its QUIC packets (RFC 9000 §12.2): long headers
// with a length may be followed by more packets; a short header, Retry or Version
// Negotiation runs to the end. Later packets for another connection id are skipped, and
// a packet whose header cannot be read ends the datagram, since the next boundary is
// then unknown.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kuvo-quic/packet_header.h"

namespace kuvo_quic {

struct CoalescedPacket {
  ParsedPacket header;     // offsets in it are from `offset`
  std::size_t offset = 0;  // where the packet starts in the datagram
  std::size_t length = 0;  // its bytes
};

class DatagramReader {
 public:
  DatagramReader(std::span<const std::uint8_t> datagram, const HeaderContext& context)
      : datagram_(datagram), context_(context) {}

  std::optional<CoalescedPacket> next();

  // Bytes that belonged to no packet handed out: unreadable or foreign packets.
  std::size_t dropped_bytes() const { return dropped_; }
  // Why the datagram ended early, if it did.
  std::optional<HeaderError> error() const { return error_; }

 private:
  std::span<const std::uint8_t> datagram_;
  HeaderContext context_;
  std::size_t position_ = 0;
  std::optional<ConnectionId> first_destination_;
  std::size_t dropped_ = 0;
  std::optional<HeaderError> error_;
};

}  // namespace kuvo_quic
