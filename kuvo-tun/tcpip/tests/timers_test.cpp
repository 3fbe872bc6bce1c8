// Time-driven behaviour on a manual clock: retransmission and its back-off,
// fast retransmit, zero windows and persist probes, keep-alive and the idle
// timeout, sequence wraparound, window updates, and the driver loop's promise
// that poll_delay is never 0 after a complete emit, and that emit passing idle
// sockets over misses neither their timers nor their applications.
#include <gtest/gtest.h>

#include <random>

#include "kuvo-tun/tcpip/tests/stack_fixture.h"

namespace kuvo_tun::tcpip::testing {
namespace {

const SocketAddr kTimerServer{IpAddr::v4(198, 51, 100, 7), 8080};
const SocketAddr kTimerClient{IpAddr::v4(172, 25, 213, 1), 41000};

Duration next_poll(StackFixture& f) {
  auto d = f.iface().poll_delay(f.now());
  EXPECT_TRUE(d);
  return d.value_or(Duration{0});
}

TEST(Retransmission, BacksOffExponentiallyThenResetsAndCloses) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient);
  c.sock().send_slice(pattern(100));
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  // The handshake's round trip on this clock was 0, so the timeout sits at its
  // floor; every expiry doubles it.
  Duration expected = kMinRto;
  for (int attempt = 1; attempt <= kMaxRetransmissions; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(next_poll(f), std::min(expected, kMaxRto));
    f.advance(next_poll(f));
    out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.seq.value(), c.rcv);
    EXPECT_EQ(out[0].payload, pattern(100));
    expected *= 2;
  }
  f.advance(next_poll(f));
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kRst | kAck);
  EXPECT_EQ(c.sock().state(), TcpState::Closed);
}

TEST(Retransmission, SynAckAndFinAreRetransmittedToo) {
  StackFixture f;
  auto h = f.listener(kTimerServer, kTimerClient);
  f.send(kTimerClient, kTimerServer, syn(1));
  auto first = f.emit();
  EXPECT_EQ(next_poll(f), kInitialRto);
  f.advance(kInitialRto);
  auto again = f.emit();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tcp.flags, kSyn | kAck);
  EXPECT_EQ(again[0].tcp.seq, first[0].tcp.seq);
  EXPECT_EQ(next_poll(f), 2 * kInitialRto);
  f.send(kTimerClient, kTimerServer, seg(kAck, 2, first[0].tcp.seq.value() + 1));
  ASSERT_EQ(f.sock(h).state(), TcpState::Established);
  f.sock(h).close();
  auto fin = f.emit();
  ASSERT_EQ(fin.size(), 1u);
  f.advance(next_poll(f));
  auto fin_again = f.emit();
  ASSERT_EQ(fin_again.size(), 1u);
  EXPECT_EQ(fin_again[0].tcp.flags, kFin | kAck);
  EXPECT_EQ(fin_again[0].tcp.seq, fin[0].tcp.seq);
}

TEST(Retransmission, RoundTripSamplesSetTheTimeout) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient);
  for (int i = 0; i < 20; ++i) {
    c.sock().send_slice(pattern(10));
    f.emit();
    f.advance(300ms);
    c.ack(c.rcv + 10);
    c.rcv += 10;
  }
  // A steady 300 ms round trip: RTO converges toward SRTT + 4·RTTVAR ≈ 300 ms+.
  const Duration rto = c.sock().conn().rtt.rto();
  EXPECT_GE(rto, 300ms);
  EXPECT_LT(rto, 500ms);
}

TEST(FastRetransmit, ThreeDuplicatesResendTheHoleAndPartialAcksTheNext) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient);
  const std::uint16_t mss = c.sock().conn().snd_mss;
  // Grow the window first so that several segments are in flight.
  for (int i = 0; i < 6; ++i) {
    c.sock().send_slice(pattern(4 * mss));
    auto out = f.emit();
    for (auto& s : out) {
      c.ack(s.tcp.seq.value() + static_cast<std::uint32_t>(s.payload.size()));
      c.rcv = s.tcp.seq.value() + static_cast<std::uint32_t>(s.payload.size());
    }
    f.emit();
  }
  c.sock().send_slice(pattern(8 * mss));
  auto burst = f.emit();
  ASSERT_GE(burst.size(), 8u);
  const std::uint32_t una = c.rcv;
  const std::uint32_t cwnd_before = c.sock().conn().cc.cwnd();
  // Segment 0 and 2 lost: the peer acknowledges up to una three times.
  for (int i = 0; i < 2; ++i) {
    c.ack(una);
    EXPECT_TRUE(f.emit().empty());
  }
  c.ack(una);
  auto rtx = f.emit();
  ASSERT_GE(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].tcp.seq.value(), una);
  EXPECT_EQ(rtx[0].payload.size(), mss);
  EXPECT_TRUE(c.sock().conn().cc.in_recovery());
  EXPECT_LT(c.sock().conn().cc.ssthresh(), cwnd_before);
  // A partial ACK (the hole at segment 2 remains) resends segment 2 at once.
  c.ack(una + 2u * mss);
  auto partial = f.emit();
  ASSERT_GE(partial.size(), 1u);
  EXPECT_EQ(partial[0].tcp.seq.value(), una + 2u * mss);
  // Everything acknowledged: recovery ends.
  const std::uint32_t all =
      burst.back().tcp.seq.value() + static_cast<std::uint32_t>(burst.back().payload.size());
  c.ack(all);
  EXPECT_FALSE(c.sock().conn().cc.in_recovery());
  EXPECT_LE(c.sock().conn().cc.cwnd(), c.sock().conn().cc.ssthresh());
}

TEST(FastRetransmit, SmallFlightsRetransmitEarlyAndDuplicatesReleaseNewData) {
  // Two segments out, nothing more to send: one duplicate is all that can come
  // (early retransmit, RFC 5827).
  {
    StackFixture f;
    auto c = Conn::open(f, kTimerServer, kTimerClient);
    const std::uint16_t mss = c.sock().conn().snd_mss;
    c.sock().send_slice(pattern(2u * mss));
    ASSERT_EQ(f.emit().size(), 2u);
    c.ack(c.rcv);
    auto out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.seq.value(), c.rcv);
    EXPECT_EQ(out[0].payload.size(), mss);
  }
  // A full initial window out and more queued: each of the first two duplicates
  // lets one new segment go (limited transmit, RFC 3042), the third retransmits.
  {
    StackFixture f;
    auto c = Conn::open(f, kTimerServer, kTimerClient);
    const std::uint16_t mss = c.sock().conn().snd_mss;
    c.sock().send_slice(pattern(10u * mss));
    const auto first = f.emit();
    ASSERT_EQ(first.size(), 3u);
    const std::uint32_t next_new = first.back().tcp.seq.value() + mss;
    for (std::uint32_t i = 0; i < 2; ++i) {
      c.ack(c.rcv);
      auto out = f.emit();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].tcp.seq.value(), next_new + i * mss);
    }
    c.ack(c.rcv);
    auto out = f.emit();
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.seq.value(), c.rcv);
  }
}

TEST(Congestion, SlowStartLimitsTheFirstBurst) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient, 1000, 32768, 131072, 0xffff, 14);
  c.sock().send_slice(pattern(131072));
  auto out = f.emit();
  // RFC 5681's initial window (3 segments of 1460) even though the peer's window
  // would take the whole buffer.
  EXPECT_EQ(out.size(), 3u);
}

TEST(ZeroWindow, PersistProbesBackOffAndDataResumesWhenTheWindowOpens) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient);
  c.sock().send_slice(pattern(1000));
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  // The peer takes the data but closes its window.
  c.ack(c.rcv + 1000, 0);
  c.rcv += 1000;
  c.sock().send_slice(pattern(500, 1));
  EXPECT_TRUE(f.emit().empty());
  Duration gap = next_poll(f);
  EXPECT_GT(gap, Duration{0});
  std::vector<Duration> gaps;
  for (int i = 0; i < 4; ++i) {
    f.advance(next_poll(f));
    out = f.emit();
    ASSERT_EQ(out.size(), 1u) << "one probe per expiry";
    EXPECT_EQ(out[0].payload.size(), 1u);
    EXPECT_EQ(out[0].tcp.seq.value(), c.rcv);
    gaps.push_back(next_poll(f));
    c.ack(c.rcv, 0);  // still closed
    EXPECT_TRUE(f.emit().empty());
  }
  EXPECT_EQ(gaps[1], 2 * gaps[0]);
  EXPECT_EQ(gaps[2], 2 * gaps[1]);
  // A long-closed window never trips the give-up: the socket stays open.
  EXPECT_EQ(c.sock().state(), TcpState::Established);
  // The window opens: the rest goes out.
  c.ack(c.rcv, 0xffff);
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 500u);
}

TEST(ZeroWindow, ProbeByteAcceptedByThePeerIsNotSentTwice) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient);
  c.ack(c.rcv, 0);
  c.sock().send_slice(pattern(10));
  EXPECT_TRUE(f.emit().empty());
  f.advance(next_poll(f));
  auto probe = f.emit();
  ASSERT_EQ(probe.size(), 1u);
  // The peer's reader freed space just in time and took the byte.
  c.ack(c.rcv + 1, 0xffff);
  auto rest = f.emit();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].tcp.seq.value(), c.rcv + 1);
  const Bytes all = pattern(10);
  EXPECT_EQ(rest[0].payload, Bytes(all.begin() + 1, all.end()));
}

TEST(ZeroWindow, OurWindowClosesAndReopensWithAnUpdate) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient, 1000, 4096);
  for (int i = 0; i < 4; ++i) {
    c.data(pattern(1024));
    auto out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.window, 4096 - 1024 * (i + 1));
  }
  // Full: more data is trimmed away and the ACK repeats the zero window.
  f.send(kTimerClient, kTimerServer, seg(kAck, c.snd, c.rcv), pattern(100));
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.window, 0);
  EXPECT_EQ(out[0].tcp.ack.value(), c.snd);
  // Reading a little does not announce a silly window...
  Bytes buf(4096);
  EXPECT_EQ(c.sock().recv_slice({buf.data(), 100}), 100u);
  EXPECT_TRUE(f.emit().empty());
  // ...reading a segment's worth does, without any segment from the peer.
  EXPECT_EQ(c.sock().recv_slice({buf.data(), 1900}), 1900u);
  EXPECT_EQ(next_poll(f), Duration{0});
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kAck);
  EXPECT_EQ(out[0].tcp.window, 2000);
}

TEST(KeepAlive, ProbesAtTheIntervalThenResetsAtTheIdleTimeout) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient, 1000, 32768, 131072, 0xffff, std::nullopt, 120s, 30s);
  // The peer answers the first probe, which restarts both clocks.
  EXPECT_EQ(next_poll(f), 30s);
  f.advance(30s);
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kAck);
  EXPECT_EQ(out[0].tcp.seq.value(), c.rcv - 1);
  EXPECT_TRUE(out[0].payload.empty());
  c.ack(c.rcv);
  EXPECT_TRUE(f.emit().empty());
  // From now on the peer is silent: probes at +30 s, +60 s, +90 s, reset at +120 s.
  std::vector<Duration> at;
  const Instant silent_from = f.now();
  while (c.sock().state() != TcpState::Closed) {
    f.advance(next_poll(f));
    out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    at.push_back(f.now() - silent_from);
    if (out[0].tcp.flags == (kRst | kAck)) break;
    EXPECT_EQ(out[0].tcp.seq.value(), c.rcv - 1);
  }
  EXPECT_EQ(at, (std::vector<Duration>{30s, 60s, 90s, 120s}));
  EXPECT_EQ(c.sock().state(), TcpState::Closed);
}

TEST(KeepAlive, IdleTimeoutWithoutKeepAliveAndInSynReceived) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient, 1000, 32768, 131072, 0xffff, std::nullopt, 5s);
  EXPECT_EQ(next_poll(f), 5s);
  f.advance(4s);
  c.data(bytes_of("x"));  // activity restarts the clock
  f.emit();
  EXPECT_EQ(next_poll(f), 5s);
  f.advance(5s);
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kRst | kAck);

  const SocketAddr other{kTimerClient.ip, 41001};
  auto h = f.listener(kTimerServer, other, 32768, 1024, 3s);
  f.send(other, kTimerServer, syn(1));
  f.emit();
  for (int i = 0; i < 10 && f.sock(h).state() != TcpState::Closed; ++i) {
    f.advance(next_poll(f));
    f.emit();
  }
  EXPECT_EQ(f.sock(h).state(), TcpState::Closed);
}

TEST(Wraparound, BothDirectionsCrossTwoToTheThirtyTwo) {
  // Receive side: the client's ISS sits 100 bytes below 2^32.
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient, 0xffffff00);
  const Bytes in = pattern(3000);
  for (std::size_t off = 0; off < in.size(); off += 1000) {
    c.data(Bytes(in.begin() + static_cast<std::ptrdiff_t>(off),
                 in.begin() + static_cast<std::ptrdiff_t>(off + 1000)));
    auto out = f.emit();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.ack.value(), c.snd);
  }
  Bytes got(3000);
  ASSERT_EQ(c.sock().recv_slice(got), 3000u);
  EXPECT_EQ(got, in);

  // Send side: drive a socket directly with an ISS just below the wrap.
  Bytes rx(8192), tx(65536);
  TcpSocket s(rx, tx);
  s.listen(kTimerServer, kTimerClient);
  Instant now = instant_from_micros(5'000'000);
  s.process(now, syn(7, 1000, std::nullopt), SegmentContext{0xfffffff0u, 1460});
  auto synack = s.dispatch(now);
  ASSERT_TRUE(synack);
  TcpRepr ack = seg(kAck, 8, 0xfffffff1u);
  s.process(now, ack, {});
  ASSERT_EQ(s.state(), TcpState::Established);
  const Bytes data = pattern(5000, 5);
  ASSERT_EQ(s.send_slice(data), 5000u);
  Bytes sent;
  std::uint32_t expect_seq = 0xfffffff1u;
  for (int round = 0; round < 10 && sent.size() < data.size(); ++round) {
    while (auto o = s.dispatch(now)) {
      EXPECT_EQ(o->repr.seq.value(), expect_seq);
      Bytes piece(o->payload_len);
      s.copy_payload(o->payload_offset, piece);
      sent.insert(sent.end(), piece.begin(), piece.end());
      expect_seq += static_cast<std::uint32_t>(o->payload_len);
    }
    s.process(now, seg(kAck, 8, expect_seq), {});
  }
  EXPECT_EQ(sent, data);
  EXPECT_EQ(s.send_queue(), 0u);
  EXPECT_EQ(s.conn().snd_una.value(), 0xfffffff1u + 5000u);
}

// The driver loop waits poll_delay after every emit; a 0 after an emit that was
// not cut by its budget would make it spin. Run a lossy, reordering transfer with a
// closing window, keep-alives and a close, and count such immediate polls.
TEST(PollDelay, NeverZeroAfterACompleteEmit) {
  StackFixture f;
  auto c = Conn::open(f, kTimerServer, kTimerClient, 1000, 8192, 65536, 0xffff, 2, 60s, 1s);
  std::mt19937 rng(7);
  const Bytes out_data = pattern(400000, 1);
  std::size_t queued = 0;
  std::size_t received = 0;
  std::size_t immediate_polls = 0;
  std::uint32_t peer_window = 0xffff;
  Bytes echo(8192);
  for (int step = 0; step < 4000; ++step) {
    // The application writes as much as fits.
    if (queued < out_data.size()) {
      queued += c.sock().send_slice(
          {out_data.data() + queued, std::min<std::size_t>(out_data.size() - queued, 7000)});
    }
    if (queued == out_data.size() && c.sock().state() == TcpState::Established) c.sock().close();
    auto out = f.emit(1 + rng() % 40);
    const bool cut = f.last_emit().cut;
    if (!cut) {
      auto d = f.iface().poll_delay(f.now());
      if (d && *d == Duration{0}) ++immediate_polls;
    }
    // The peer: drops 5 %, occasionally closes its window, acks cumulatively.
    for (auto& s : out) {
      if (rng() % 20 == 0) continue;
      if (s.tcp.seq.value() == c.rcv && !s.payload.empty()) {
        c.rcv += static_cast<std::uint32_t>(s.payload.size());
        received += s.payload.size();
      }
      if (s.tcp.has(kFin) && s.tcp.seq.value() + s.payload.size() == c.rcv) c.rcv += 1;
    }
    peer_window = (rng() % 10 == 0) ? 0 : 0x4000;
    if (!out.empty() || rng() % 3 == 0) c.ack(c.rcv, static_cast<std::uint16_t>(peer_window >> 2));
    // And sends a little itself now and then, which the app reads.
    if (rng() % 5 == 0 && c.sock().state() == TcpState::FinWait2) c.data(pattern(300));
    c.sock().recv_slice(echo);
    auto d = f.iface().poll_delay(f.now());
    f.advance(d ? std::min<Duration>(*d, 50ms) : 50ms);
    if (c.sock().state() == TcpState::TimeWait || c.sock().state() == TcpState::Closed) break;
  }
  EXPECT_EQ(received, out_data.size());
  EXPECT_EQ(immediate_polls, 0u);
}

// Emit passes over a socket that nothing touched until the instant its poll_at gave;
// each way a socket can come to owe something must still reach the wire.
TEST(PollDelay, IdleSocketsPassedOverStillMeetTheirTimersAndTheirApplications) {
  StackFixture f;
  const auto client = [](std::uint16_t port) { return SocketAddr{kTimerClient.ip, port}; };
  auto quiet = Conn::open(f, kTimerServer, client(41001), 1000, 32768, 131072, 0xffff, std::nullopt, 10s, 1s);
  auto sender = Conn::open(f, kTimerServer, client(41002));
  auto closer = Conn::open(f, kTimerServer, client(41003));
  auto reader = Conn::open(f, kTimerServer, client(41004), 1000, 4096);
  EXPECT_TRUE(f.emit().empty());
  EXPECT_EQ(next_poll(f), 1s);  // the keep-alive of `quiet`, the only timer running

  // The application queues data: no segment came in, yet it goes out now.
  sender.sock().send_slice(pattern(100));
  EXPECT_EQ(next_poll(f), Duration{0});
  auto out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.dst_port, 41002);
  EXPECT_EQ(out[0].payload, pattern(100));
  // Its retransmission timer fires without anything touching the socket again.
  EXPECT_EQ(next_poll(f), kMinRto);
  f.advance(kMinRto);
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.dst_port, 41002);
  EXPECT_EQ(out[0].tcp.seq.value(), sender.rcv);
  sender.ack(sender.rcv + 100);

  // close() alone sends the FIN.
  closer.sock().close();
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.dst_port, 41003);
  EXPECT_EQ(out[0].tcp.flags, kFin | kAck);

  // Reading a full receive ring alone sends the window update.
  ASSERT_EQ(reader.data(pattern(4096)), IngestOutcome::Delivered);
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.window, 0);
  Bytes sink(4096);
  EXPECT_EQ(reader.sock().recv_slice(sink), 4096u);
  out = f.emit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.dst_port, 41004);
  EXPECT_GT(out[0].tcp.window, 0);

  // The keep-alive of the socket nothing touched since its handshake, a second after
  // it (the FIN's retransmissions come and go meanwhile).
  f.advance(1s - kMinRto);
  out = f.emit();
  bool probed = false;
  for (const auto& s : out) probed |= s.tcp.dst_port == 41001 && s.tcp.seq.value() == quiet.rcv - 1;
  EXPECT_TRUE(probed);

  // abort() leaves it without a word: nothing is owed afterwards either.
  quiet.sock().abort();
  out = f.emit();
  for (const auto& s : out) EXPECT_NE(s.tcp.dst_port, 41001);
  EXPECT_EQ(quiet.sock().state(), TcpState::Closed);
}

}  // namespace
}  // namespace kuvo_tun::tcpip::testing
