// What a loss may and may not teach the sender: an ACK that covers a fast
// retransmission gives no round-trip sample (Karn's rule), and duplicate ACKs left
// over from a window already recovered by a timeout start no second fast
// retransmit (NewReno's recover point), while a loss in the window after a recovered
// one does.
#include <gtest/gtest.h>

#include "kuvo-tun/tcpip/tests/stack_fixture.h"

namespace kuvo_tun::tcpip::testing {
namespace {

const SocketAddr kLossServer{IpAddr::v4(198, 51, 100, 7), 8080};
const SocketAddr kLossClient{IpAddr::v4(172, 25, 213, 1), 41000};

std::uint32_t end_of(const std::vector<Seen>& segments) {
  return segments.back().tcp.seq.value() + static_cast<std::uint32_t>(segments.back().payload.size());
}

// An open connection whose window has grown past eight segments, every byte acknowledged
// after a 40 ms round trip.
Conn warmed_up(StackFixture& f) {
  auto c = Conn::open(f, kLossServer, kLossClient);
  const std::uint16_t mss = c.sock().conn().snd_mss;
  for (int i = 0; i < 6; ++i) {
    c.sock().send_slice(pattern(4 * mss));
    auto out = f.emit();
    f.advance(40ms);
    c.rcv = end_of(out);
    c.ack(c.rcv);
    f.emit();
  }
  return c;
}

// Eight full segments more, sent at once.
std::vector<Seen> burst_of_eight(StackFixture& f, Conn& c) {
  c.sock().send_slice(pattern(8 * c.sock().conn().snd_mss));
  auto burst = f.emit();
  EXPECT_GE(burst.size(), 8u);
  return burst;
}

TEST(LossRecovery, AckOfAFastRetransmissionTakesNoRoundTripSample) {
  StackFixture f;
  auto c = warmed_up(f);
  const auto burst = burst_of_eight(f, c);
  const auto srtt = c.sock().conn().rtt.srtt();
  const auto rttvar = c.sock().conn().rtt.rttvar();
  ASSERT_TRUE(srtt);

  // The first segment is lost: three duplicates, then its retransmission.
  for (int i = 0; i < 3; ++i) c.ack(c.rcv);
  auto rtx = f.emit();
  ASSERT_GE(rtx.size(), 1u);
  ASSERT_EQ(rtx[0].tcp.seq.value(), c.rcv);
  ASSERT_EQ(c.sock().conn().fast_retransmits, 1u);

  // Long after the original was sent, the retransmission's ACK covers everything.
  // Whether it answers the original or the copy cannot be told: no sample.
  f.advance(2s);
  c.ack(end_of(burst));
  EXPECT_FALSE(c.sock().conn().cc.in_recovery());
  EXPECT_EQ(c.sock().conn().rtt.srtt(), srtt);
  EXPECT_EQ(c.sock().conn().rtt.rttvar(), rttvar);
}

TEST(LossRecovery, DuplicatesFromAWindowATimeoutRecoveredStartNoFastRetransmit) {
  StackFixture f;
  auto c = warmed_up(f);
  burst_of_eight(f, c);

  // Nothing comes back: the timer goes off and the first segment is sent again.
  f.advance(c.sock().conn().rtt.rto());
  auto resent = f.emit();
  ASSERT_GE(resent.size(), 1u);
  ASSERT_EQ(resent[0].tcp.seq.value(), c.rcv);
  ASSERT_EQ(c.sock().conn().timeouts, 1u);
  const std::uint32_t ssthresh = c.sock().conn().cc.ssthresh();

  // Late duplicates of that same window arrive now: the loss they report has been
  // handled by the timeout, so they must not halve the window a second time.
  for (int i = 0; i < 4; ++i) c.ack(c.rcv);
  f.emit();
  EXPECT_EQ(c.sock().conn().fast_retransmits, 0u);
  EXPECT_FALSE(c.sock().conn().cc.in_recovery());
  EXPECT_EQ(c.sock().conn().cc.ssthresh(), ssthresh);
}

TEST(LossRecovery, ALossJustPastARecoveredWindowIsRetransmittedFast) {
  StackFixture f;
  auto c = warmed_up(f);
  const auto first = burst_of_eight(f, c);
  for (int i = 0; i < 3; ++i) c.ack(c.rcv);
  f.emit();
  ASSERT_EQ(c.sock().conn().fast_retransmits, 1u);
  c.rcv = end_of(first);
  c.ack(c.rcv);
  f.emit();
  ASSERT_FALSE(c.sock().conn().cc.in_recovery());

  // The next window's first segment, the first byte past the recovered window, is lost:
  // its duplicates report a new loss and must not wait for the timer. (The window
  // the recovery left lets only a few segments out; the count of duplicates is what
  // matters here.)
  c.sock().send_slice(pattern(8 * c.sock().conn().snd_mss));
  ASSERT_GE(f.emit().size(), 2u);
  for (int i = 0; i < 3; ++i) c.ack(c.rcv);
  auto rtx = f.emit();
  ASSERT_GE(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].tcp.seq.value(), c.rcv);
  EXPECT_EQ(c.sock().conn().fast_retransmits, 2u);
  EXPECT_TRUE(c.sock().conn().cc.in_recovery());
}

}  // namespace
}  // namespace kuvo_tun::tcpip::testing
