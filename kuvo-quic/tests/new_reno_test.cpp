// NewReno on a manual time value: the windows RFC 9002 fixes, slow start and congestion
// avoidance, one reduction per recovery period, no growth while app-limited, the
// minimum after persistent congestion.
#include "kuvo-quic/new_reno.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kuvo_quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr RttEstimate kRtt{.smoothed = milliseconds(50), .latest = milliseconds(50), .min = milliseconds(50)};

// The initial window is ten datagrams, capped at 14720 bytes for these sizes: 1500 would give
// 15000 and gets 14720, while 1472 lands exactly on the cap. The minimum is two datagrams and has
// no such cap, hence 3000 for 1500.
TEST(NewReno, WindowsFollowTheDatagramSize) {
  struct Case {
    std::uint16_t size;
    std::uint64_t initial;
    std::uint64_t minimum;
  };
  for (const Case& c :
       {Case{1200, 12000, 2400}, Case{1472, 14720, 2944}, Case{1500, 14720, 3000}, Case{700, 7000, 1400}}) {
    SCOPED_TRACE(c.size);
    NewRenoController controller(c.size);
    EXPECT_EQ(controller.window(), c.initial);
    EXPECT_EQ(controller.initial_window(), c.initial);
    EXPECT_EQ(new_reno_minimum_window(c.size), c.minimum);
  }
}

TEST(NewReno, FactoryMakesTheDefaultAtTwelveThousandWithGainOneAndAQuarter) {
  NewRenoFactory factory;
  auto controller = factory.make(milliseconds(5), 1200);
  EXPECT_EQ(controller->window(), 12000u);
  EXPECT_EQ(factory.pacing_gain(), 1.25);
  const CongestionMetrics m = controller->metrics();
  EXPECT_EQ(m.congestion_window, 12000u);
  // The threshold stays unset until a first reduction, which is what keeps a new controller in
  // slow start.
  EXPECT_FALSE(m.slow_start_threshold);
  EXPECT_FALSE(m.pacing_rate);
  // any_cast on a value returns a pointer here only if the any holds exactly NewRenoController*.
  // Another pointer type, even to a base class, would make it throw.
  EXPECT_NE(std::any_cast<NewRenoController*>(controller->as_any()), nullptr);
}

TEST(NewReno, SlowStartGrowsByTheAckedBytesUnlessAppLimited) {
  NewRenoController controller(1200);
  controller.on_packet_acked(milliseconds(60), milliseconds(10), 1200, false, kRtt);
  EXPECT_EQ(controller.window(), 13200u);
  // The second acknowledgement differs in its app-limited flag and leaves the window at 13200,
  // because a window that was not filled has not been tested.
  controller.on_packet_acked(milliseconds(61), milliseconds(11), 1200, true, kRtt);
  EXPECT_EQ(controller.window(), 13200u);
}

// A loss at 100 ms halves the window once; what happens to the next loss depends on
// when its packet was sent relative to that start.
TEST(NewReno, OneReductionPerRecoveryPeriod) {
  const nanoseconds start = milliseconds(100);
  struct Case {
    const char* name;
    nanoseconds sent;
    std::uint64_t window_after;
  };
  for (const Case& c :
       {Case{"sent before the start", start - nanoseconds(1), 6000}, Case{"sent at the start", start, 6000},
        Case{"sent after the start", start + nanoseconds(1), 3000}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh controller, so a recovery period from one row cannot affect the next.
    NewRenoController controller(1200);
    // The recovery period starts at the time of the event, 100 ms, and not at the lost packet's
    // send time of 40 ms.
    controller.on_congestion_event(start, milliseconds(40), false, 1200);
    EXPECT_EQ(controller.window(), 6000u);
    EXPECT_EQ(controller.metrics().slow_start_threshold, 6000u);
    controller.on_congestion_event(milliseconds(200), c.sent, false, 2400);
    EXPECT_EQ(controller.window(), c.window_after);
  }
}

TEST(NewReno, ReductionStopsAtTheMinimumWindow) {
  NewRenoController controller(1200);
  // Each packet is sent 1 ms before its own event but after the event before it, so each loss
  // opens a new period. The window goes 12000, 6000, 3000, then 2400 in place of 1500, and the
  // fourth loss leaves it there.
  for (int i = 1; i <= 4; ++i)
    controller.on_congestion_event(milliseconds(100 * i), milliseconds(100 * i - 1), false, 1200);
  EXPECT_EQ(controller.window(), 2400u);
}

TEST(NewReno, AcksOfRecoveryPacketsDoNotGrowTheWindowThenAvoidanceIsLinear) {
  NewRenoController controller(1200);
  controller.on_congestion_event(milliseconds(100), milliseconds(40), false, 1200);
  // A packet sent exactly at the start of the period still belongs to it, matching the boundary
  // used for losses.
  controller.on_packet_acked(milliseconds(120), milliseconds(100), 1200, false, kRtt);
  EXPECT_EQ(controller.window(), 6000u);
  // Congestion avoidance: one datagram per window of acknowledged bytes.
  controller.on_packet_acked(milliseconds(160), milliseconds(101), 1200, false, kRtt);
  // The window sits at the threshold, which already counts as avoidance: 1200 × 1200 ÷ 6000 = 240
  // bytes for this acknowledgement.
  EXPECT_EQ(controller.window(), 6000u + 1200u * 1200u / 6000u);
  controller.on_packet_acked(milliseconds(161), milliseconds(102), 1200, true, kRtt);
  EXPECT_EQ(controller.window(), 6240u);
}

TEST(NewReno, PersistentCongestionFallsToTheMinimumAndEndsTheRecoveryPeriod) {
  NewRenoController controller(1200);
  // Ten acknowledgements in slow start add 1200 bytes each to the initial 12000, so that half the
  // window and the minimum are clearly different numbers below.
  for (int i = 0; i < 10; ++i)
    controller.on_packet_acked(milliseconds(50), milliseconds(1), 1200, false, kRtt);
  ASSERT_EQ(controller.window(), 24000u);
  controller.on_congestion_event(milliseconds(100), milliseconds(40), true, 6000);
  EXPECT_EQ(controller.window(), 2400u);
  // The threshold is half of the window before the collapse, 24000 ÷ 2, and not half of the
  // minimum.
  EXPECT_EQ(controller.metrics().slow_start_threshold, 12000u);
  // No period is open any more: an older packet's loss reduces again.
  controller.on_congestion_event(milliseconds(150), milliseconds(90), false, 1200);
  // The threshold is halved from 2400 without the floor that holds the window, so it falls below
  // the window.
  EXPECT_EQ(controller.metrics().slow_start_threshold, 1200u);
  EXPECT_EQ(controller.window(), 2400u);
  // And in slow start below the threshold no more: growth is linear.
  controller.on_packet_acked(milliseconds(200), milliseconds(160), 1200, false, kRtt);
  // The packet was sent at 160 ms, after the period opened at 150 ms, so it counts. With 2400
  // above the threshold of 1200 the growth is 600 bytes, where slow start would add 1200.
  EXPECT_EQ(controller.window(), 2400u + 1200u * 1200u / 2400u);
}

TEST(NewReno, NoLostBytesIsNoEvent) {
  NewRenoController controller(1200);
  // Zero lost bytes must neither halve the window nor set a threshold, which would end slow start
  // without a loss.
  controller.on_congestion_event(milliseconds(100), milliseconds(40), false, 0);
  EXPECT_EQ(controller.window(), 12000u);
  EXPECT_FALSE(controller.metrics().slow_start_threshold);
}

TEST(NewReno, DatagramSizeChangeKeepsAtLeastTheNewMinimum) {
  NewRenoController controller(1200);
  for (int i = 1; i <= 3; ++i)
    controller.on_congestion_event(milliseconds(100 * i), milliseconds(100 * i - 1), false, 1200);
  ASSERT_EQ(controller.window(), 2400u);
  // The window of 2400 is below two datagrams of 1472, so it is lifted to 2944. The initial window
  // is worked out again from the new size as well.
  controller.on_max_datagram_size(1472);
  EXPECT_EQ(controller.window(), 2944u);
  EXPECT_EQ(controller.initial_window(), 14720u);
}

TEST(NewReno, CloneIsIndependent) {
  NewRenoController controller(1200);
  controller.on_congestion_event(milliseconds(100), milliseconds(40), false, 1200);
  auto copy = controller.clone();
  // Sent at 150 ms, after the period that began at 100 ms, this loss halves the copy to 3000 and
  // must leave the original at 6000.
  copy->on_congestion_event(milliseconds(200), milliseconds(150), false, 1200);
  EXPECT_EQ(controller.window(), 6000u);
  EXPECT_EQ(copy->window(), 3000u);
  // The copy kept the recovery period: a packet from before it reduces nothing.
  copy->on_congestion_event(milliseconds(300), milliseconds(100), false, 1200);
  EXPECT_EQ(copy->window(), 3000u);
}

}  // namespace
}  // namespace kuvo_quic
