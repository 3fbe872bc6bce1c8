// Version Negotiation from the client's side (RFC 9000 §6.2): a server that does not
// speak the version of our first Initial lists its own; we end this attempt and name
// the version of one more, or fail when there is none or this was that one more.
#include "kuvo-quic/connection.h"

namespace kuvo_quic {

void Connection::on_version_negotiation(QuicTime now, const VersionNegotiationPacket& packet) {
  (void)now;
  // Only before anything else came from the server, for the ids of our first Initial.
  if (peer_initial_source_ || retry_source_ || !(packet.destination == source_) ||
      !(packet.source == original_destination_)) {
    return;
  }
  std::optional<std::uint32_t> best;
  for (std::size_t i = 0; i < packet.version_count(); ++i) {
    const std::uint32_t listed = packet.version(i);
    // A list with the version we sent is forged or stale.
    if (listed == version_) return;
    if (version_info(listed) && (!best || listed > *best)) best = listed;
  }
  std::string why;
  if (version_ != kQuicV1) {
    why = "a second Version Negotiation";
  } else if (!best) {
    why = "no QUIC version in common with the server";
  } else {
    next_attempt_version_ = best;
    why = fmt::format("the server speaks version {:#010x}", *best);
  }
  // Nothing is sent: the server keeps no state for this attempt.
  close_reason_ = CloseReason{CloseKind::VersionNegotiation, true, 0, 0, std::move(why)};
  phase_ = Phase::Closed;
}

}  // namespace kuvo_quic
