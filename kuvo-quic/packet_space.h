#pragma once
// One of the three packet-number spaces (RFC 9000 §12.3): its keys while they live,
// the numbers it sent and received, its CRYPTO stream both ways, and the probes a PTO
// asked of it.
#include <cstdint>
#include <optional>

#include "kuvo-quic/ack_tracker.h"
#include "kuvo-quic/key.h"
#include "kuvo-quic/recv_buffer.h"
#include "kuvo-quic/send_buffer.h"
#include "kuvo-quic/sent_packets.h"

namespace kuvo_quic {

struct PacketSpaceState {
  PacketSpaceState(bool immediate_acks, QuicDuration max_ack_delay) : acks(immediate_acks, max_ack_delay) {}

  std::optional<LevelKeys> keys;
  bool discarded = false;  // keys dropped: its packets are ignored from now on
  std::uint64_t next_number = 0;
  AckTracker acks;
  SentPackets sent;
  SendBuffer crypto_send;
  RecvBuffer crypto_recv;
  int probes = 0;  // ack-eliciting packets a PTO still asks for
};

}  // namespace kuvo_quic
