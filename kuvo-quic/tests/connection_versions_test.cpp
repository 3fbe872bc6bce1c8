// Version Negotiation against the scripted peer: which Version Negotiation packets end
// the attempt, which are ignored, and the version the one new attempt is to use.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/scripted_peer.h"

namespace kuvo_quic_test {
namespace {

// Builds the packet by hand: a version field of zero marks it as Version Negotiation, then come
// the two ids, each after a length byte, and the list of versions. The ids are named from the
// server's view, so the destination is the client's own id.
std::vector<std::uint8_t> version_negotiation(const ConnectionId& destination, const ConnectionId& source,
                                              const std::vector<std::uint32_t>& versions) {
  std::vector<std::uint8_t> out{0xc5, 0, 0, 0, 0};
  out.push_back(static_cast<std::uint8_t>(destination.view().size()));
  out.insert(out.end(), destination.view().begin(), destination.view().end());
  out.push_back(static_cast<std::uint8_t>(source.view().size()));
  out.insert(out.end(), source.view().begin(), source.view().end());
  for (const std::uint32_t v : versions) {
    // Versions go out in network byte order: 0xff000020 becomes ff 00 00 20.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

TEST(ConnectionVersions, VersionNegotiationEndsTheAttemptOrIsIgnored) {
  constexpr std::uint32_t kDraft32 = 0xff000020;
  constexpr std::uint32_t kUnknown = 0x1a2a3a4a;
  const ConnectionId us = ScriptedPeer::kClientSource;
  const ConnectionId original = ScriptedPeer::kClientOriginal;
  // `sent_version` is what the attempt starts with. `next_version` stays empty both when the
  // packet is ignored and when the attempt ends without another to follow.
  struct Case {
    const char* name;
    std::uint32_t sent_version;
    bool server_spoke_first;
    ConnectionId destination;
    std::vector<std::uint32_t> listed;
    bool ends;
    std::optional<std::uint32_t> next_version;
  };
  // In the first row draft 32 wins although draft 29 is listed before it, so the server's order
  // does not decide. Starting with draft 29 stands for an attempt that already follows a
  // negotiation: it ends on a common version too, but no third attempt is offered.
  const Case cases[] = {
      {"the best draft listed", kQuicV1, false, us, {kQuicDraft29, kUnknown, kDraft32}, true, kDraft32},
      {"no version in common", kQuicV1, false, us, {kUnknown}, true, std::nullopt},
      {"listing the version we sent", kQuicV1, false, us, {kQuicDraft29, kQuicV1}, false, std::nullopt},
      {"for another connection", kQuicV1, false, cid("someone"), {kQuicDraft29}, false, std::nullopt},
      {"after the server's Initial", kQuicV1, true, us, {kQuicDraft29}, false, std::nullopt},
      {"a second one", kQuicDraft29, false, us, {kDraft32}, true, std::nullopt},
      {"a second one listing ours", kQuicDraft29, false, us, {kQuicDraft29}, false, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer;
    // Built directly and not through `connect`, so that the row can choose the version.
    Connection client(std::make_unique<ScriptedSession>(ScriptedPeer::good_params()),
                      ConnectionIds{original, us}, {}, kT0, k.sent_version);
    peer.drain(client, kT0);
    // Once the server has answered in the version sent, that version is settled and a later
    // negotiation packet has no effect.
    if (k.server_spoke_first) {
      client.handle_datagram(kT0, peer.packet(PacketType::Initial, {AckFrame{0, {{0, 0}}, {}},
                                                                    ScriptedPeer::crypto(0, kServerHello)}));
    }
    // The source is the id the client first addressed, in every row; only the destination varies.
    client.handle_datagram(kT0 + 1ms, version_negotiation(k.destination, original, k.listed));
    EXPECT_EQ(client.is_closed(), k.ends);
    EXPECT_EQ(client.next_attempt_version(), k.next_version);
    if (k.ends) {
      ASSERT_TRUE(client.close_reason());
      EXPECT_EQ(client.close_reason()->kind, CloseKind::VersionNegotiation);
      // The server keeps no state for the attempt: nothing more is sent or awaited.
      std::vector<std::uint8_t> buffer(1500);
      // Unlike a close sent by us or by the peer, this one leaves no closing period behind.
      EXPECT_EQ(client.poll_transmit(kT0 + 1ms, buffer), 0u);
      EXPECT_FALSE(client.next_timeout());
    } else {
      EXPECT_FALSE(client.close_reason());
    }
  }
}

}  // namespace
}  // namespace kuvo_quic_test
