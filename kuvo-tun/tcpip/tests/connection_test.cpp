// The state machine, segment in → segments out: handshake and its options, every
// close path, the reset rules, out-of-window segments, duplicates and exact-pair
// listeners.
#include <gtest/gtest.h>

#include "kuvo-tun/tcpip/tests/stack_fixture.h"

namespace kuvo_tun::tcpip::testing {
namespace {

// kServer is the remote destination the stack answers for, so emitted packets carry it as their
// source. The two clients differ only in port, so a lookup that ignored the client's port would
// mix them up.
const SocketAddr kServer{IpAddr::v4(93, 184, 216, 34), 443};
const SocketAddr kClient{IpAddr::v4(172, 25, 213, 1), 40000};
const SocketAddr kClient2{IpAddr::v4(172, 25, 213, 1), 40001};

// Each case sends one SYN to a fresh listener and checks the single SYN-ACK against what the
// interface and the receive buffer allow. It then checks the send MSS kept in the connection,
// which depends on the peer's option as well.
TEST(Handshake, SynAckCarriesOptionsThatFitThePeerAndTheMtu) {
  struct Case {
    const char* name;
    IpAddr iface;
    SocketAddr server, client;
    // nullopt leaves the option out of the SYN, which is different from offering a small value:
    // the stack must then fall back to the protocol's default MSS and must not offer a window
    // scale itself.
    std::optional<std::uint16_t> peer_mss;
    std::optional<std::uint8_t> peer_ws;
    std::size_t rx;
    std::uint16_t want_mss;               // what the SYN-ACK offers
    std::optional<std::uint8_t> want_ws;  // our shift, only when the peer offered one
    std::uint16_t want_window;            // unscaled in the SYN-ACK
    std::uint16_t want_snd_mss;           // what we will send with
  };
  const IpAddr v6a = *IpAddr::parse("fd00::1");
  const SocketAddr v6_server{*IpAddr::parse("2001:db8::1"), 80};
  const SocketAddr v6_client{*IpAddr::parse("fd00::1"), 50000};
  // A 1 << 20 buffer needs shift 5: 1048576 >> 4 is 65536, one more than the 16-bit field holds,
  // while >> 5 gives 32768. A SYN-ACK's own window is never scaled, so it is capped at 65535.
  // Without a peer MSS the defaults are 536 for IPv4 and 1220 for IPv6. The offered MSS drops from
  // 1460 to 1440 because the IPv6 header is 20 bytes longer.
  const Case cases[] = {
      {"v4 scaled", kClient.ip, kServer, kClient, 1460, 7, 32768, 1460, 0, 32768, 1460},
      {"v4 big buffer", kClient.ip, kServer, kClient, 1460, 7, 1 << 20, 1460, 5, 65535, 1460},
      {"v4 no options", kClient.ip, kServer, kClient, std::nullopt, std::nullopt, 1 << 20, 1460, std::nullopt,
       65535, 536},
      {"v4 small peer mss", kClient.ip, kServer, kClient, 1000, std::nullopt, 32768, 1460, std::nullopt,
       32768, 1000},
      {"v6", v6a, v6_server, v6_client, 1440, 2, 32768, 1440, 0, 32768, 1440},
      {"v6 no mss", v6a, v6_server, v6_client, std::nullopt, 2, 32768, 1440, 0, 32768, 1220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack per case keeps the listening pairs and queued packets of one case out of the
    // next, which the check for exactly one emitted packet relies on.
    StackFixture f(c.iface, c.iface.is_v4() ? 30 : 64);
    auto h = f.listener(c.server, c.client, c.rx);
    ASSERT_EQ(f.send(c.client, c.server, syn(7, c.peer_mss, c.peer_ws)), IngestOutcome::Delivered);
    EXPECT_EQ(f.sock(h).state(), TcpState::SynReceived);
    auto out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    const Seen& s = out[0];
    EXPECT_EQ(s.src, c.server.ip);
    EXPECT_EQ(s.dst, c.client.ip);
    EXPECT_EQ(s.hop_limit, 64);
    EXPECT_EQ(s.tcp.flags, kSyn | kAck);
    // A SYN takes up one sequence number, so the SYN sent at 7 is acknowledged as 8.
    EXPECT_EQ(s.tcp.ack.value(), 8u);
    EXPECT_EQ(s.tcp.mss, c.want_mss);
    EXPECT_EQ(s.tcp.window_scale, c.want_ws);
    EXPECT_EQ(s.tcp.window, c.want_window);
    EXPECT_EQ(f.sock(h).conn().snd_mss, c.want_snd_mss);
    if (c.iface.is_v4()) {
      // Byte 6 of an IPv4 header starts with the flag bits, and 0x40 is "don't fragment". The IPv6
      // header has no such bit, so the check is skipped there.
      EXPECT_EQ(s.packet[6] & 0x40, 0x40) << "DF";
    }
  }
}

// Right after the handshake rcv is the next number the client expects from the stack, so it stands
// for the stack's initial sequence number. Both connections live in one stack and differ only in
// client port.
TEST(Handshake, InitialSequenceNumbersDiffer) {
  StackFixture f;
  auto a = Conn::open(f, kServer, kClient);
  auto b = Conn::open(f, kServer, kClient2);
  EXPECT_NE(a.rcv, b.rcv);
}

// The client repeats its SYN when the SYN-ACK is lost or late. The answer must reuse the first
// sequence number: the client may already hold the first SYN-ACK, and its ACK would not fit a
// newly chosen number.
TEST(Handshake, DuplicateSynResendsTheSameSynAck) {
  StackFixture f;
  auto h = f.listener(kServer, kClient);
  f.send(kClient, kServer, syn(100));
  auto first = f.emit();
  ASSERT_EQ(first.size(), 1u);
  f.send(kClient, kServer, syn(100));
  auto again = f.emit();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tcp.flags, kSyn | kAck);
  EXPECT_EQ(again[0].tcp.seq, first[0].tcp.seq);
  EXPECT_EQ(f.sock(h).state(), TcpState::SynReceived);
  // A bad ACK in SynReceived gets a reset taken from its ACK and changes nothing.
  EXPECT_EQ(f.send(kClient, kServer, seg(kAck, 101, 5)), IngestOutcome::Unmatched);
  auto rst = f.emit();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].tcp.flags, kRst);
  EXPECT_EQ(rst[0].tcp.seq.value(), 5u);
  EXPECT_EQ(f.sock(h).state(), TcpState::SynReceived);
}

// Listeners are bound to a full client and server pair, so two of them can share a destination.
// The test checks the choice of listener first, then the separation of received data, then the
// pairs listen() refuses.
TEST(Listeners, SameDestinationDifferentClientsAreNeverCrossWired) {
  StackFixture f;
  auto h1 = f.listener(kServer, kClient);
  auto h2 = f.listener(kServer, kClient2);
  // The second client's SYN goes to the second listener, not the first one.
  f.send(kClient2, kServer, syn(500));
  EXPECT_EQ(f.sock(h1).state(), TcpState::Listen);
  EXPECT_EQ(f.sock(h2).state(), TcpState::SynReceived);
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.dst_port, kClient2.port);
  // A third client on the same destination matches nothing and is reset.
  const SocketAddr stranger{kClient.ip, 40002};
  EXPECT_EQ(f.send(stranger, kServer, syn(9)), IngestOutcome::Unmatched);
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kRst | kAck);
  EXPECT_EQ(out[0].tcp.dst_port, 40002);

  // Port 80 is used here because both clients' pairs with port 443 are already held by h1 and h2.
  auto c1 = Conn::open(f, SocketAddr{kServer.ip, 80}, kClient);
  auto c2 = Conn::open(f, SocketAddr{kServer.ip, 80}, kClient2);
  // The two payloads differ in length as well as content, so swapped streams show up in the byte
  // count, 3 against 4, before the bytes are compared.
  c1.data(bytes_of("one"));
  c2.data(bytes_of("two!"));
  Bytes buf(16);
  EXPECT_EQ(c1.sock().recv_slice(buf), 3u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), bytes_of("one"));
  EXPECT_EQ(c2.sock().recv_slice(buf), 4u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), bytes_of("two!"));
  // Taken pairs and bad endpoints are refused.
  auto dup = f.iface().add_socket(TcpSocket({}, {}));
  // One unbound socket serves all three refusals. Each attempt must report its own cause, so a
  // failed listen() must not leave the socket in a state that changes the next answer.
  EXPECT_EQ(f.iface().listen(dup, kServer, kClient).error(), ListenError::InUse);
  EXPECT_EQ(f.iface().listen(dup, SocketAddr{kServer.ip, 0}, kClient).error(), ListenError::BadEndpoint);
  // Both endpoints are well-formed IPv6 with non-zero ports, which leaves the mismatch with the
  // IPv4 interface as the only reason to refuse.
  EXPECT_EQ(f.iface()
                .listen(dup, SocketAddr{*IpAddr::parse("::1"), 1}, SocketAddr{*IpAddr::parse("::2"), 2})
                .error(),
            ListenError::WrongFamily);
}

TEST(Handles, AStaleHandleNeverReachesAReusedSlot) {
  StackFixture f;
  auto h1 = f.listener(kServer, kClient);
  ASSERT_TRUE(f.iface().remove_socket(h1));
  auto h2 = f.listener(kServer, kClient2);
  // The test depends on this reuse: if the second socket took another slot, the stale handle would
  // fail merely because its slot is empty. With equal indexes, something else in the handle has to
  // tell the two sockets apart.
  EXPECT_EQ(h1.index, h2.index);
  EXPECT_EQ(f.iface().socket(h1), nullptr);
  EXPECT_FALSE(f.iface().remove_socket(h1));
  EXPECT_NE(f.iface().socket(h2), nullptr);
  // The removed pair is free again: its SYN is now unmatched.
  EXPECT_EQ(f.send(kClient, kServer, syn(1)), IngestOutcome::Unmatched);
}

TEST(Config, RefusesImpossibleInterfaces) {
  struct Case {
    const char* name;
    InterfaceConfig config;
    std::optional<ConfigError> error;
  };
  // Each refused row breaks one rule and keeps the rest valid. Prefixes 33 and 129 are one past
  // the IPv4 and IPv6 address widths, the broadcast row keeps a legal /32, and an MTU of 40 is
  // used up by the 20-byte IPv4 and 20-byte TCP headers.
  const Case cases[] = {
      {"ok v4", {IpAddr::v4(10, 0, 0, 1), 24, 1500}, std::nullopt},
      {"ok v6", {*IpAddr::parse("fd00::1"), 128, 1500}, std::nullopt},
      {"prefix 33", {IpAddr::v4(10, 0, 0, 1), 33, 1500}, ConfigError::PrefixTooLong},
      {"prefix 129", {*IpAddr::parse("fd00::1"), 129, 1500}, ConfigError::PrefixTooLong},
      {"multicast", {IpAddr::v4(224, 0, 0, 1), 24, 1500}, ConfigError::BadAddress},
      {"broadcast", {IpAddr::v4(255, 255, 255, 255), 32, 1500}, ConfigError::BadAddress},
      {"v6 multicast", {*IpAddr::parse("ff02::1"), 64, 1500}, ConfigError::BadAddress},
      {"mtu", {IpAddr::v4(10, 0, 0, 1), 24, 40}, ConfigError::MtuTooSmall},
  };
  for (const auto& c : cases) {
    auto r = Interface::create(c.config, 1);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(Ingest, OtherFamilyAndBadAddressesAreDroppedSilently) {
  StackFixture f;
  f.listener(kServer, kClient);
  const SocketAddr v6c{*IpAddr::parse("fd00::2"), 1};
  const SocketAddr v6s{*IpAddr::parse("2001:db8::1"), 2};
  EXPECT_EQ(f.send(v6c, v6s, syn(1)), IngestOutcome::WrongFamily);
  EXPECT_EQ(f.send(kClient, SocketAddr{IpAddr::v4(224, 1, 1, 1), 5}, syn(1)), IngestOutcome::BadAddress);
  EXPECT_EQ(f.send(kClient, SocketAddr{IpAddr::v4(255, 255, 255, 255), 5}, syn(1)),
            IngestOutcome::BadAddress);
  // Not even a reset may go out. A reset takes the segment's destination as its source, and a
  // multicast or broadcast address is not a legal source.
  EXPECT_TRUE(f.emit().empty());
}

// A segment with an ACK gets a bare RST whose sequence number is that ACK. One without gets RST
// and ACK with sequence 0, acknowledging everything the segment occupied. A segment that is itself
// a reset gets no answer, or two stacks could reset each other endlessly.
TEST(Resets, UnmatchedSegmentsFollowTheRfcRules) {
  struct Case {
    const char* name;
    TcpRepr seg;
    std::size_t payload;
    std::optional<std::uint8_t> flags;  // nullopt: no reset at all
    std::uint32_t seq;
    std::uint32_t ack;
  };
  // The acknowledged length is the payload plus one each for SYN and FIN. The FIN case gives 1000
  // + 5 + 1 = 1006. The SYN-FIN case starts at 0xffffffff and adds 2, which wraps to 1.
  const Case cases[] = {
      {"syn", syn(1000), 0, kRst | kAck, 0, 1001},
      {"ack", seg(kAck, 1000, 77), 0, kRst, 77, 0},
      {"data with ack", seg(kAck | kPsh, 1000, 0xfffffff0), 10, kRst, 0xfffffff0, 0},
      {"data without ack", seg(kPsh, 1000, 0), 10, kRst | kAck, 0, 1010},
      {"fin without ack", seg(kFin, 1000, 0), 5, kRst | kAck, 0, 1006},
      {"syn fin", seg(kSyn | kFin, 0xffffffff, 0), 0, kRst | kAck, 0, 1},
      {"rst", seg(kRst, 1000, 0), 0, std::nullopt, 0, 0},
      {"rst ack", seg(kRst | kAck, 1000, 5), 0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackFixture f;
    EXPECT_EQ(f.send(kClient, kServer, c.seg, pattern(c.payload)), IngestOutcome::Unmatched);
    auto out = f.emit();
    if (!c.flags) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].src, kServer.ip);
    EXPECT_EQ(out[0].tcp.src_port, kServer.port);
    EXPECT_EQ(out[0].tcp.dst_port, kClient.port);
    EXPECT_EQ(out[0].tcp.flags, *c.flags);
    EXPECT_EQ(out[0].tcp.seq.value(), c.seq);
    // The acknowledgment field means something only with the ACK flag set, so the 0 in the bare
    // RST rows is a placeholder and is not compared.
    if (*c.flags & kAck) {
      EXPECT_EQ(out[0].tcp.ack.value(), c.ack);
    }
    EXPECT_TRUE(out[0].payload.empty());
  }
}

// The outcome is Unmatched even though a listener holds this exact pair, since only a SYN can
// start a connection. The listener stays in Listen, so a proper SYN can still use it afterwards.
TEST(Resets, ListenerAnswersAnAckWithAReset) {
  StackFixture f;
  auto h = f.listener(kServer, kClient);
  EXPECT_EQ(f.send(kClient, kServer, seg(kAck, 5, 9)), IngestOutcome::Unmatched);
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kRst);
  EXPECT_EQ(out[0].tcp.seq.value(), 9u);
  EXPECT_EQ(f.sock(h).state(), TcpState::Listen);
}

TEST(Resets, AbortSendsNothingAndTheChallengeAckGetsAnExactReset) {
  StackFixture f;
  auto c = Conn::open(f, kServer, kClient);
  // These 100 bytes stay unacknowledged. They move the number the client expects to c.rcv + 100,
  // so the reset at the end cannot pass by using the number from the handshake.
  c.sock().send_slice(pattern(100));
  ASSERT_EQ(f.emit().size(), 1u);
  c.sock().abort();
  EXPECT_EQ(c.sock().state(), TcpState::Closed);
  EXPECT_TRUE(f.emit().empty());
  // The kernel answers a reset of ours with a challenge ACK (RFC 5961); a closed
  // socket must answer that with a reset at exactly the ACK's number.
  EXPECT_EQ(c.ack(c.rcv + 100), IngestOutcome::Unmatched);
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kRst);
  EXPECT_EQ(out[0].tcp.seq.value(), c.rcv + 100);
}

// The peer takes a reset only at exactly its rcv_nxt (RFC 5961), so the socket's own
// numbers must be the ones it has seen: everything sent, everything received.
TEST(Resets, ResetSocketSendsAnExactResetFromTheSocketsOwnNumbers) {
  const SocketAddr v6_server{*IpAddr::parse("2001:db8::1"), 443};
  const SocketAddr v6_client{*IpAddr::parse("fd00::2"), 50000};
  struct Case {
    const char* name;
    bool v6;
    std::size_t sent;      // bytes the stack sent and the client acknowledged
    std::size_t received;  // bytes the client sent
    bool client_fin;       // the client closed its side: CloseWait
  };
  const Case cases[] = {
      {"v4 fresh", false, 0, 0, false},           {"v6 fresh", true, 0, 0, false},
      {"v4 after data", false, 300, 200, false},  {"v6 after data", true, 300, 200, false},
      {"v4 in close-wait", false, 100, 50, true}, {"v6 in close-wait", true, 100, 50, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StackFixture f = k.v6 ? StackFixture(*IpAddr::parse("fd00::1"), 64) : StackFixture();
    const SocketAddr server = k.v6 ? v6_server : kServer;
    const SocketAddr client = k.v6 ? v6_client : kClient;
    auto c = Conn::open(f, server, client);
    if (k.received > 0) {
      ASSERT_EQ(c.data(pattern(k.received)), IngestOutcome::Delivered);
      // Drains the acknowledgment of the received data. Left queued, it could be counted with the
      // data segment or the reset, where exactly one packet is expected.
      f.emit();
    }
    if (k.sent > 0) {
      ASSERT_EQ(c.sock().send_slice(pattern(k.sent)), k.sent);
      ASSERT_EQ(f.emit().size(), 1u);
      // The test advances the client's expected number by hand, because emitting packets does not
      // touch c.rcv. The ACK below and the final sequence check both use the new value.
      c.rcv += static_cast<std::uint32_t>(k.sent);
      ASSERT_EQ(c.ack(c.rcv), IngestOutcome::Delivered);
    }
    if (k.client_fin) {
      ASSERT_EQ(c.fin(), IngestOutcome::Delivered);
      f.emit();
      ASSERT_EQ(c.sock().state(), TcpState::CloseWait);
    }
    ASSERT_TRUE(f.iface().reset_socket(c.h));
    EXPECT_EQ(c.sock().state(), TcpState::Closed);
    auto out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].src, server.ip);
    EXPECT_EQ(out[0].dst, client.ip);
    EXPECT_EQ(out[0].tcp.src_port, server.port);
    EXPECT_EQ(out[0].tcp.dst_port, client.port);
    EXPECT_EQ(out[0].tcp.flags, kRst | kAck);
    EXPECT_EQ(out[0].tcp.seq.value(), c.rcv);
    // c.snd covers the client's data and its FIN. In the close-wait cases that is 50 bytes plus
    // one for the FIN, so a reset that left the FIN out would be one short.
    EXPECT_EQ(out[0].tcp.ack.value(), c.snd);
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_TRUE(f.emit().empty());  // one reset, not one per emit
    EXPECT_TRUE(f.iface().remove_socket(c.h));
  }
}

// A listener has no peer to inform, and a half-open connection is dropped without a reset as well.
// In both cases reset_socket() still returns true, because the handle is valid; only a removed
// socket makes it return false.
TEST(Resets, ResetSocketBeforeTheHandshakeEndsSendsNothing) {
  StackFixture f;
  auto listening = f.listener(kServer, kClient);
  ASSERT_TRUE(f.iface().reset_socket(listening));
  EXPECT_EQ(f.sock(listening).state(), TcpState::Closed);
  EXPECT_TRUE(f.emit().empty());

  // A second pair is used because the first socket is closed but has not been removed from the
  // interface.
  const SocketAddr other{kClient.ip, static_cast<std::uint16_t>(kClient.port + 1)};
  auto half_open = f.listener(kServer, other);
  ASSERT_EQ(f.send(other, kServer, syn(1000)), IngestOutcome::Delivered);
  ASSERT_EQ(f.emit().size(), 1u);  // the SYN-ACK
  ASSERT_EQ(f.sock(half_open).state(), TcpState::SynReceived);
  ASSERT_TRUE(f.iface().reset_socket(half_open));
  EXPECT_TRUE(f.emit().empty());

  ASSERT_TRUE(f.iface().remove_socket(half_open));
  EXPECT_FALSE(f.iface().reset_socket(half_open));  // stale
}

// c.snd is the stack's next expected number, so the offsets +10, -10 and 0 give the three
// outcomes. The exact reset has to come last, since it ends the connection the other two need
// open.
TEST(Resets, OnlyAnExactResetClosesAndOthersGetAChallenge) {
  StackFixture f;
  auto c = Conn::open(f, kServer, kClient);
  // In the window but not at rcv_nxt: challenge ACK, still open.
  f.send(kClient, kServer, seg(kRst, c.snd + 10, 0));
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kAck);
  EXPECT_EQ(out[0].tcp.ack.value(), c.snd);
  EXPECT_EQ(c.sock().state(), TcpState::Established);
  // Outside the window: ignored without an answer.
  f.send(kClient, kServer, seg(kRst, c.snd - 10, 0));
  EXPECT_TRUE(f.emit().empty());
  // Exact: closed, nothing sent.
  f.send(kClient, kServer, seg(kRst, c.snd, 0));
  EXPECT_EQ(c.sock().state(), TcpState::Closed);
  EXPECT_TRUE(f.emit().empty());
}

TEST(OutOfWindow, SegmentsOutsideTheWindowGetAPureAck) {
  struct Case {
    const char* name;
    std::int64_t seq_offset;  // from the stack's rcv_nxt
    std::size_t len;
    std::uint8_t flags;
  };
  // Offsets count from the next byte the stack expects. A keep-alive probe sits one before it, the
  // old data covers -100 to -51, and 40000 lies past the 32768 given to open(). The in-window SYN
  // is answered like the others, with an ACK and not a reset.
  const Case cases[] = {
      {"kernel keep-alive probe", -1, 0, kAck}, {"kernel keep-alive probe with a byte", -1, 1, kAck},
      {"old data", -100, 50, kAck | kPsh},      {"beyond the window", 40000, 10, kAck | kPsh},
      {"syn in window", 0, 0, kSyn | kAck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackFixture f;
    auto conn = Conn::open(f, kServer, kClient, 1000, 32768);
    // The sum is taken in 64 bits so that a negative offset works, then cut to 32 bits, which
    // wraps just as sequence numbers do.
    const auto seq = static_cast<std::uint32_t>(conn.snd + c.seq_offset);
    EXPECT_EQ(f.send(kClient, kServer, seg(c.flags, seq, conn.rcv), pattern(c.len)),
              IngestOutcome::Delivered);
    auto out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.flags, kAck);
    EXPECT_EQ(out[0].tcp.seq.value(), conn.rcv);
    EXPECT_EQ(out[0].tcp.ack.value(), conn.snd);
    EXPECT_TRUE(out[0].payload.empty());
    // The probe that carries a byte repeats a position already received, so queueing it would
    // insert a stray byte into the stream.
    EXPECT_EQ(conn.sock().recv_queue(), 0u);
    EXPECT_EQ(conn.sock().state(), TcpState::Established);
  }
}

TEST(Data, InOrderOutOfOrderAndOverlapsReassemble) {
  StackFixture f;
  auto c = Conn::open(f, kServer, kClient);
  const Bytes all = pattern(4000, 3);
  auto piece = [&](std::size_t from, std::size_t n) {
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from),
                 all.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  // The segments are built by hand and do not advance c.snd. The base is fixed once and every
  // offset counts from it.
  const std::uint32_t base = c.snd;
  auto send_at = [&](std::size_t from, std::size_t n) {
    f.send(kClient, kServer, seg(kAck, base + static_cast<std::uint32_t>(from), c.rcv), piece(from, n));
    return f.emit();
  };
  // A gap: every out-of-order segment gets an immediate duplicate ACK.
  for (std::size_t from : {3000u, 1000u, 2000u}) {
    auto out = send_at(from, 1000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.ack.value(), base);
  }
  // An overlapping segment that fills the gap and part of the parked data.
  auto out = send_at(0, 1500);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.ack.value(), base + 4000);
  // The buffer is larger than the stream, so bytes delivered twice from the 500-byte overlap would
  // raise the count above 4000.
  Bytes got(5000);
  ASSERT_EQ(c.sock().recv_slice(got), 4000u);
  got.resize(4000);
  EXPECT_EQ(got, all);
}

TEST(Data, OnlyAFewGapsAreKeptAndTheRestIsResent) {
  StackFixture f;
  auto c = Conn::open(f, kServer, kClient);
  const std::uint32_t base = c.snd;
  // Six separate islands: four are parked, two dropped.
  for (int i = 0; i < 6; ++i) {
    // The pieces start at 200, 400 and so on up to 1200 and are 100 bytes long. The 100-byte hole
    // between neighbours keeps them from merging, so each needs a range of its own.
    f.send(kClient, kServer, seg(kAck, base + 200 + static_cast<std::uint32_t>(i) * 200, c.rcv),
           pattern(100));
  }
  EXPECT_EQ(c.sock().conn().ooo_count, kMaxOutOfOrderRanges);
  f.emit();
  // Filling everything in order still yields a correct stream.
  const Bytes all = pattern(1400, 9);
  // One segment of 1400 bytes covers the parked pieces, the holes and the two dropped pieces, the
  // last of which ends at 1300. The stream must come out once and in order, whatever had been
  // kept.
  f.send(kClient, kServer, seg(kAck, base, c.rcv), all);
  Bytes got(2000);
  ASSERT_EQ(c.sock().recv_slice(got), 1400u);
  got.resize(1400);
  EXPECT_EQ(got, all);
}

// --- close paths ---

struct CloseStep {
  // PeerFin leaves our FIN unacknowledged, PeerAckOfFin acknowledges it without closing the peer's
  // side, and PeerFinAckingOurs does both in one segment. Advance lets the TIME-WAIT period run
  // out.
  enum Kind { AppClose, PeerFin, PeerAckOfFin, PeerFinAckingOurs, Advance } kind;
  TcpState after;
};

// Each case is a script of close events, with the state checked after every step. The paths that
// reach TimeWait need Advance to end; a passive close ends as soon as its FIN is acknowledged.
TEST(Close, EveryPathEndsClosed) {
  using K = CloseStep;
  struct Case {
    const char* name;
    std::vector<CloseStep> steps;
  };
  const Case cases[] = {
      {"active close",
       {{K::AppClose, TcpState::FinWait1},
        {K::PeerAckOfFin, TcpState::FinWait2},
        {K::PeerFin, TcpState::TimeWait},
        {K::Advance, TcpState::Closed}}},
      {"passive close",
       {{K::PeerFin, TcpState::CloseWait},
        {K::AppClose, TcpState::LastAck},
        {K::PeerAckOfFin, TcpState::Closed}}},
      {"simultaneous close",
       {{K::AppClose, TcpState::FinWait1},
        {K::PeerFin, TcpState::Closing},
        {K::PeerAckOfFin, TcpState::TimeWait},
        {K::Advance, TcpState::Closed}}},
      {"fin acking our fin",
       {{K::AppClose, TcpState::FinWait1},
        {K::PeerFinAckingOurs, TcpState::TimeWait},
        {K::Advance, TcpState::Closed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackFixture f;
    auto conn = Conn::open(f, kServer, kClient);
    // Some data queued before the close must precede the FIN.
    ASSERT_EQ(conn.sock().send_slice(bytes_of("bye")), 3u);
    auto out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    // Acknowledges "bye" and then moves the client's expected number past it. Our FIN must later
    // carry exactly that number, and no data is left to be sent along with it.
    conn.ack(conn.rcv + 3);
    conn.rcv += 3;
    // Set by AppClose and read by the steps that acknowledge our FIN, so a script must place
    // AppClose before any of those.
    std::uint32_t fin_seq = 0;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case K::AppClose: {
          conn.sock().close();
          out = f.emit();
          ASSERT_EQ(out.size(), 1u);
          EXPECT_EQ(out[0].tcp.flags, kFin | kAck);
          fin_seq = out[0].tcp.seq.value();
          EXPECT_EQ(fin_seq, conn.rcv);
          break;
        }
        case K::PeerFin:
          conn.fin();
          out = f.emit();
          ASSERT_EQ(out.size(), 1u);
          EXPECT_EQ(out[0].tcp.ack.value(), conn.snd);
          break;
        case K::PeerAckOfFin:
          // A FIN takes one sequence number like a byte of data, so acknowledging it means fin_seq
          // + 1. A pure ACK calls for no answer, hence the empty emit.
          conn.ack(fin_seq + 1);
          EXPECT_TRUE(f.emit().empty());
          break;
        case K::PeerFinAckingOurs:
          // Built by hand because conn.fin() does not acknowledge our FIN, as the Closing state in
          // the simultaneous path shows. For the same reason conn.snd is advanced here by the
          // test.
          f.send(kClient, kServer, seg(kFin | kAck, conn.snd, fin_seq + 1));
          conn.snd += 1;
          out = f.emit();
          ASSERT_EQ(out.size(), 1u);
          EXPECT_EQ(out[0].tcp.ack.value(), conn.snd);
          break;
        case K::Advance:
          // TIME-WAIT re-acknowledges a repeated FIN, then ends.
          f.send(kClient, kServer, seg(kFin | kAck, conn.snd - 1, fin_seq + 1));
          out = f.emit();
          ASSERT_EQ(out.size(), 1u);
          EXPECT_EQ(out[0].tcp.ack.value(), conn.snd);
          ASSERT_TRUE(f.iface().poll_delay(f.now()));
          // Moves the clock by exactly the delay the interface reports, so the wake-up time it
          // gives its caller must be enough to end TIME-WAIT.
          f.advance(*f.iface().poll_delay(f.now()));
          EXPECT_TRUE(f.emit().empty());
          break;
      }
      EXPECT_EQ(conn.sock().state(), step.after);
    }
    EXPECT_FALSE(f.iface().poll_delay(f.now())) << "a closed socket schedules nothing";
  }
}

TEST(Close, RetransmittedFinInCloseWaitIsAcknowledgedAgain) {
  StackFixture f;
  auto c = Conn::open(f, kServer, kClient);
  c.fin();
  ASSERT_EQ(f.emit().size(), 1u);
  // c.fin() moved c.snd past the FIN, so c.snd - 1 repeats it as a client would whose first
  // acknowledgment got lost. The answer still acknowledges c.snd: the FIN is counted once.
  f.send(kClient, kServer, seg(kFin | kAck, c.snd - 1, c.rcv));
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kAck);
  EXPECT_EQ(out[0].tcp.ack.value(), c.snd);
  EXPECT_EQ(c.sock().state(), TcpState::CloseWait);
}

TEST(Close, FinRidesOnTheLastDataSegmentAndWaitsForQueuedData) {
  StackFixture f;
  auto c = Conn::open(f, kServer, kClient);
  const Bytes data = pattern(3000);
  ASSERT_EQ(c.sock().send_slice(data), 3000u);
  c.sock().close();
  // close() shuts the sending side for the application at once, even though 3000 bytes are still
  // queued. Data accepted now would have to follow the FIN, where the stream has already ended.
  EXPECT_FALSE(c.sock().may_send());
  EXPECT_EQ(c.sock().send_slice(data), 0u);
  auto out = f.emit();
  // With an MSS of 1460 the data splits into 1460, 1460 and 80 bytes. The FIN shares the last
  // segment, so a fourth packet would mean it was sent separately.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].payload.size() + out[1].payload.size() + out[2].payload.size(), 3000u);
  EXPECT_EQ(out[2].tcp.flags, kFin | kAck | kPsh);
  EXPECT_EQ(out[0].tcp.flags & kFin, 0);
}

TEST(Close, FinInSynReceivedWaitsForTheHandshake) {
  StackFixture f;
  auto h = f.listener(kServer, kClient);
  f.send(kClient, kServer, syn(1));
  auto synack = f.emit();
  f.sock(h).close();
  // The close is only remembered here, because the client has not yet confirmed the handshake.
  EXPECT_TRUE(f.emit().empty());
  // The client's SYN used number 1, so its ACK comes from 2 and acknowledges one past the SYN-ACK.
  // This single segment completes the handshake and carries out the pending close, so the state
  // seen next is FinWait1 and not Established.
  f.send(kClient, kServer, seg(kAck, 2, synack[0].tcp.seq.value() + 1));
  EXPECT_EQ(f.sock(h).state(), TcpState::FinWait1);
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kFin | kAck);
}

}  // namespace
}  // namespace kuvo_tun::tcpip::testing
