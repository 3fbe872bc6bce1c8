#pragma once
// The 1-RTT key phases of a connection (RFC 9001 §6): which key opens a packet by its
// phase bit and number, the previous phase's read key kept three PTOs for reordered
// packets, the peer's update followed once a packet opens with the next keys, and our
// own update once the current key sealed its share of packets.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "kuvo-quic/key.h"
#include "kuvo-quic/quic_time.h"

namespace kuvo_quic {

class KeyPhase {
 public:
  // The next phase's packet keys, asked for once per phase (the TLS provider's).
  using NextKeys = std::function<std::optional<PacketKeyPair>()>;

  bool bit() const { return bit_; }
  std::uint64_t updates() const { return updates_; }

  // Opens a 1-RTT packet in place with the key its phase bit and number call for; a
  // packet of the other phase that opens with the next keys moves `keys` on a phase.
  std::expected<std::span<std::uint8_t>, PacketError> open(LevelKeys& keys, const NextKeys& next, bool bit,
                                                           std::uint64_t number,
                                                           std::span<const std::uint8_t> header,
                                                           std::span<std::uint8_t> payload, QuicTime now,
                                                           QuicDuration pto);
  // A packet numbered `number` was sealed under the current key.
  void on_sealed(std::uint64_t number);
  // The peer acknowledged our packets up to `largest`.
  void on_acked(std::uint64_t largest);
  // Whether we start an update now: the handshake is confirmed, the current key sealed
  // `limit` packets and the peer acknowledged one of them.
  bool update_due(bool confirmed, std::uint64_t limit) const;
  // Moves both directions to the next phase; false when no keys come.
  bool update(LevelKeys& keys, const NextKeys& next, QuicTime now, QuicDuration pto);

 private:
  bool take_next(const NextKeys& next);
  void rotate(LevelKeys& keys, QuicTime now, QuicDuration pto);

  bool bit_ = false;
  std::uint64_t updates_ = 0;
  std::optional<PacketKeyPair> next_;
  std::optional<PacketProtectionKey> previous_remote_;
  QuicTime previous_until_{0};
  std::optional<std::uint64_t> first_received_;  // lowest number opened in this phase
  std::optional<std::uint64_t> first_sent_;      // first number sealed in this phase
  std::uint64_t sealed_ = 0;
  bool acked_ = false;  // the peer acknowledged a packet of this phase
};

}  // namespace kuvo_quic
