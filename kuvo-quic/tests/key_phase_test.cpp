// Key phases on a manual clock: which key opens a 1-RTT packet by its phase bit and
// number, how long the previous phase's key lives, and when we may start an update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvo-quic/key_phase.h"

namespace kuvo_quic {
namespace {

using namespace std::chrono_literals;

constexpr QuicDuration kPto = 100ms;
constexpr QuicTime kT0{0};

std::vector<std::uint8_t> phase_id(int phase) {
  const std::string text = "phase-" + std::to_string(phase);
  return {text.begin(), text.end()};
}

LevelKeys keys_of(int phase, Side side) { return *initial_keys(phase_id(phase), side, kVersionIndexV1); }

// The client's phases against a server that seals in any phase it is told.
struct Phases {
  LevelKeys client = keys_of(0, Side::Client);
  KeyPhase phase;
  int asked = 0;  // phases whose next keys the provider handed out
  KeyPhase::NextKeys next = [this]() -> std::optional<PacketKeyPair> {
    LevelKeys k = keys_of(++asked, Side::Client);
    return PacketKeyPair{std::move(k.local_packet), std::move(k.remote_packet)};
  };

  // A server packet of `server_phase`; header and payload both made up.
  static std::vector<std::uint8_t> sealed(int server_phase, std::uint64_t number) {
    std::vector<std::uint8_t> packet{0x41, 0x00, 0x00, 0x00};
    packet.insert(packet.end(), 20, 0x5a);
    packet.resize(packet.size() + kPacketTagLength);
    EXPECT_TRUE(keys_of(server_phase, Side::Server).local_packet.seal_packet(number, packet, 4));
    return packet;
  }
  bool opens(int server_phase, std::uint64_t number, QuicTime now) {
    auto packet = sealed(server_phase, number);
    return phase
        .open(client, next, server_phase % 2 == 1, number, std::span(packet).first(4),
              std::span(packet).subspan(4), now, kPto)
        .has_value();
  }
  // Whether the server opens what the client seals now in `server_phase`.
  bool server_reads(int server_phase) const {
    std::vector<std::uint8_t> packet{0x41, 0x00, 0x00, 0x09};
    packet.insert(packet.end(), 20, 0x33);
    packet.resize(packet.size() + kPacketTagLength);
    EXPECT_TRUE(client.local_packet.seal_packet(9, packet, 4));
    return keys_of(server_phase, Side::Server)
        .remote_packet.open_packet(9, std::span(packet).first(4), std::span(packet).subspan(4))
        .has_value();
  }
};

TEST(KeyPhase, FollowsThePeersUpdateAndAnswersInTheNewPhase) {
  Phases p;
  ASSERT_TRUE(p.opens(0, 1, kT0));
  EXPECT_TRUE(p.server_reads(0));
  ASSERT_TRUE(p.opens(1, 10, kT0));
  EXPECT_TRUE(p.phase.bit());
  EXPECT_EQ(p.phase.updates(), 1u);
  EXPECT_TRUE(p.server_reads(1));
  EXPECT_FALSE(p.server_reads(0));
  // A forged packet in the other phase moves nothing.
  auto forged = Phases::sealed(7, 11);
  EXPECT_FALSE(p.phase.open(p.client, p.next, false, 11, std::span(forged).first(4),
                            std::span(forged).subspan(4), kT0, kPto));
  EXPECT_EQ(p.phase.updates(), 1u);
  ASSERT_TRUE(p.opens(2, 12, kT0));
  EXPECT_EQ(p.phase.updates(), 2u);
  EXPECT_TRUE(p.server_reads(2));
}

TEST(KeyPhase, AReorderedOldPhasePacketOpensWithinThreePtosNotAfter) {
  struct Case {
    const char* name;
    std::uint64_t number;
    QuicDuration after_update;
    bool opens;
  };
  for (const Case& k : {Case{"at once", 5, 0ms, true}, Case{"just within", 6, 3 * kPto - 1us, true},
                        Case{"at three PTOs", 7, 3 * kPto, false},
                        // Above the new phase's first number it can only be a next update.
                        Case{"numbered after the update", 11, 1ms, false}}) {
    SCOPED_TRACE(k.name);
    Phases p;
    ASSERT_TRUE(p.opens(0, 1, kT0));
    ASSERT_TRUE(p.opens(1, 10, kT0 + 1s));
    EXPECT_EQ(p.opens(0, k.number, kT0 + 1s + k.after_update), k.opens);
    EXPECT_EQ(p.phase.updates(), 1u);
    EXPECT_TRUE(p.phase.bit());
  }
}

TEST(KeyPhase, OurUpdateWaitsForConfirmationTheLimitAndAnAckInThePhase) {
  constexpr std::uint64_t kLimit = 3;
  Phases p;
  for (std::uint64_t n = 0; n < kLimit; ++n) p.phase.on_sealed(n);
  EXPECT_FALSE(p.phase.update_due(true, kLimit)) << "no ACK yet";
  p.phase.on_acked(1);
  EXPECT_FALSE(p.phase.update_due(false, kLimit)) << "not confirmed";
  EXPECT_FALSE(p.phase.update_due(true, kLimit + 1)) << "below the limit";
  ASSERT_TRUE(p.phase.update_due(true, kLimit));
  ASSERT_TRUE(p.phase.update(p.client, p.next, kT0 + 1s, kPto));
  EXPECT_TRUE(p.phase.bit());
  EXPECT_TRUE(p.server_reads(1));
  // A new phase starts its count and needs an ACK of its own packets, not of older ones.
  for (std::uint64_t n = 3; n < 3 + kLimit; ++n) p.phase.on_sealed(n);
  p.phase.on_acked(2);
  EXPECT_FALSE(p.phase.update_due(true, kLimit));
  p.phase.on_acked(3);
  EXPECT_TRUE(p.phase.update_due(true, kLimit));
  // The peer's late packets of the old phase still open, its answer in the new one too.
  EXPECT_TRUE(p.opens(0, 20, kT0 + 1s + kPto));
  EXPECT_TRUE(p.opens(1, 21, kT0 + 1s + kPto));
  EXPECT_EQ(p.phase.updates(), 1u);
}

}  // namespace
}  // namespace kuvo_quic
