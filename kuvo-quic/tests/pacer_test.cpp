// The pacer on a manual time value: bursts of at most ten packets, then a steady gain ×
// window ÷ RTT; a send beyond the bucket is waited off; no RTT, no pacing.
#include "kuvo-quic/pacer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kuvo-quic/new_reno.h"

namespace kuvo_quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint64_t kPacket = 1200;

// Sends `kPacket`-byte packets as soon as the pacer allows, until `end`; returns how many.
int send_until(Pacer& pacer, nanoseconds& now, nanoseconds end, std::uint64_t window, nanoseconds rtt) {
  int sent = 0;
  while (true) {
    const nanoseconds at = pacer.next_send_time(now, kPacket, window, rtt);
    EXPECT_GE(at, now);
    if (at >= end) return sent;
    now = at;
    pacer.on_packet_sent(now, kPacket, window, rtt);
    ++sent;
  }
}

TEST(Pacer, TenPacketsBackToBackThenTheRate) {
  // 1.25 × 12000 B ÷ 100 ms = 150000 B/s: one packet per 8 ms.
  Pacer pacer(NewRenoFactory::kPacingGain, kPacket);
  EXPECT_DOUBLE_EQ(*pacer.rate(12000, milliseconds(100)), 150000.0);
  nanoseconds now{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pacer.next_send_time(now, kPacket, 12000, milliseconds(100)), now) << i;
    pacer.on_packet_sent(now, kPacket, 12000, milliseconds(100));
  }
  EXPECT_EQ(pacer.next_send_time(now, kPacket, 12000, milliseconds(100)), milliseconds(8));
  // A second of sending after the burst: 125 packets, one every 8 ms.
  EXPECT_EQ(send_until(pacer, now, milliseconds(1000) + nanoseconds(1), 12000, milliseconds(100)), 125);
}

TEST(Pacer, AnIdleBucketHoldsNoMoreThanTenPackets) {
  Pacer pacer(1.0, kPacket);
  nanoseconds now{0};
  pacer.on_packet_sent(now, kPacket, 12000, milliseconds(100));
  now = milliseconds(10'000);
  int burst = 0;
  while (pacer.next_send_time(now, kPacket, 12000, milliseconds(100)) == now) {
    pacer.on_packet_sent(now, kPacket, 12000, milliseconds(100));
    ASSERT_LE(++burst, 11);
  }
  EXPECT_EQ(burst, 10);
}

TEST(Pacer, RateFollowsGainWindowAndRtt) {
  struct Case {
    double gain;
    std::uint64_t window;
    nanoseconds rtt;
    double rate;
  };
  for (const Case& c :
       {Case{1.25, 12000, milliseconds(100), 150000.0}, Case{0.5, 1250000, milliseconds(50), 12500000.0},
        Case{1.0, 2400, milliseconds(1), 2400000.0}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_DOUBLE_EQ(*Pacer(c.gain, kPacket).rate(c.window, c.rtt), c.rate);
  }
  EXPECT_FALSE(Pacer(1.25, kPacket).rate(12000, nanoseconds(0)));
}

TEST(Pacer, ZeroRttIsUnpaced) {
  Pacer pacer(1.25, kPacket);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(pacer.next_send_time(nanoseconds(0), kPacket, 12000, nanoseconds(0)), nanoseconds(0));
    pacer.on_packet_sent(nanoseconds(0), kPacket, 12000, nanoseconds(0));
  }
}

TEST(Pacer, ASendBeyondTheBucketIsWaitedOff) {
  // 1 × 12000 B ÷ 100 ms = 120000 B/s: 10 ms per packet.
  Pacer pacer(1.0, kPacket);
  for (int i = 0; i < 12; ++i) pacer.on_packet_sent(nanoseconds(0), kPacket, 12000, milliseconds(100));
  EXPECT_EQ(pacer.next_send_time(nanoseconds(0), kPacket, 12000, milliseconds(100)), milliseconds(30));
}

TEST(Pacer, ASmallerPacketSizeShrinksTheBurst) {
  Pacer pacer(1.0, kPacket);
  pacer.set_packet_size(600);
  int burst = 0;
  while (pacer.next_send_time(nanoseconds(0), 600, 12000, milliseconds(100)) == nanoseconds(0)) {
    pacer.on_packet_sent(nanoseconds(0), 600, 12000, milliseconds(100));
    ASSERT_LE(++burst, 21);
  }
  EXPECT_EQ(burst, 10);
}

}  // namespace
}  // namespace kuvo_quic
