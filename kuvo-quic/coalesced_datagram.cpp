/*
 * Walks a datagram front to back, each call to next parsing headers at the current position until
 * one packet can be handed out. The first readable packet fixes the destination id that later ones
 * must match.
 */
#include "kuvo-quic/coalesced_datagram.h"

namespace kuvo_quic {
namespace {

const ConnectionId& destination_of(const ParsedPacket& packet) {
  return std::visit([](const auto& p) -> const ConnectionId& { return p.destination; }, packet);
}

std::size_t length_within(const ParsedPacket& packet, std::size_t rest) {
  if (const auto* numbered = std::get_if<NumberedPacket>(&packet)) return numbered->packet_length;
  return rest;
}

}  // namespace

std::optional<CoalescedPacket> DatagramReader::next() {
  while (position_ < datagram_.size()) {
    const auto rest = datagram_.subspan(position_);
    auto header = parse_packet_header(rest, context_);
    if (!header) {
      error_ = header.error();
      dropped_ += rest.size();
      position_ = datagram_.size();
      return std::nullopt;
    }
    CoalescedPacket packet{std::move(*header), position_, 0};
    packet.length = length_within(packet.header, rest.size());
    // In a 1200-byte datagram with a 700-byte first packet, the position goes from 0 to 700. It
    // moves before the id check, so a skipped packet is not parsed again.
    position_ += packet.length;
    const ConnectionId& destination = destination_of(packet.header);
    if (!first_destination_) {
      first_destination_ = destination;
    } else if (!(destination == *first_destination_)) {
      dropped_ += packet.length;
      continue;
    }
    return packet;
  }
  return std::nullopt;
}

}  // namespace kuvo_quic
