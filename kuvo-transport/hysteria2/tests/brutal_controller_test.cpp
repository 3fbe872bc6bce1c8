// The hysteria2 rate controller on a manual time value: the window from the rate, the
// round trip and the ack rate over five seconds of slots; its clamps; packet counting;
// slot reuse; clones; and the pacing rate its gain gives.
#include "kuvo-transport/hysteria2/brutal_controller.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kuvo-quic/pacer.h"

namespace kuvo_transport::hysteria2 {
namespace {

using kuvo_quic::RttEstimate;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Bytes per second: 100,000,000 bits ÷ 8.
constexpr std::uint64_t k100Mbit = 12'500'000;
constexpr std::uint64_t kPacket = 1200;

// The latest sample is set far off at 999 ms, so a window computed from it instead of the smoothed
// value would miss the expected numbers.
RttEstimate smoothed(nanoseconds rtt) { return {.smoothed = rtt, .latest = milliseconds(999), .min = rtt}; }

// `lost` packets reported lost, then `acked` acknowledged in one call, all at `now`.
std::uint64_t window_after(BrutalController& c, nanoseconds now, std::uint64_t acked, std::uint64_t lost,
                           const RttEstimate& rtt) {
  // Losses go in first so that the window read after the ack reflects both counts.
  c.on_congestion_event(now, now, false, lost * kPacket);
  c.on_packet_acked(now, now, acked * kPacket, false, rtt);
  return c.window();
}

TEST(BrutalController, WindowFromRateRttAndAckRate) {
  struct Case {
    const char* name;
    std::uint64_t acked;
    std::uint64_t lost;
    std::uint64_t window;
  };
  // The window is twice rate × RTT over the ack rate: 12,500,000 × 0.05 s × 2 = 1,250,000, then ÷
  // 0.8 = 1,562,500 and ÷ 0.9 = 1,388,888 rounded down. Below 50 samples the ack rate counts as 1,
  // and 10 acked of 100 is raised from 0.1 to 0.8.
  for (const Case& c :
       {Case{"no losses", 1, 0, 1250000}, Case{"49 samples: ack rate stays 1", 40, 9, 1250000},
        Case{"50 samples: ack rate 0.8", 40, 10, 1562500}, Case{"ack rate 0.9", 90, 10, 1388888},
        Case{"ack rate floor 0.8", 10, 90, 1562500}}) {
    SCOPED_TRACE(c.name);
    BrutalController controller(k100Mbit, kPacket, seconds(0));
    EXPECT_EQ(window_after(controller, milliseconds(1500), c.acked, c.lost, smoothed(milliseconds(50))),
              c.window);
  }
}

TEST(BrutalController, FactoryStartsAtTheMinimumAndGainOneHalf) {
  BrutalControllerFactory factory(1000);
  auto made = factory.make(seconds(7), 1200);
  auto* controller = std::any_cast<BrutalController*>(made->as_any());
  ASSERT_NE(controller, nullptr);
  // The requested 1000 is raised to the minimum rate.
  EXPECT_EQ(controller->rate(), kBrutalMinimum);
  EXPECT_EQ(made->window(), 10240u);
  EXPECT_EQ(made->initial_window(), 10240u);
  EXPECT_EQ(made->metrics().congestion_window, 10240u);
  EXPECT_FALSE(made->metrics().slow_start_threshold);
  EXPECT_FALSE(made->metrics().pacing_rate);
  // One half cancels the factor of two in the window, so pacing comes out at the rate over the ack
  // rate.
  EXPECT_EQ(factory.pacing_gain(), 0.5);
  // Before the first ack a high rate starts at the same minimum window as a low one.
  EXPECT_EQ(BrutalControllerFactory(k100Mbit).make(seconds(0), 1200)->window(), 10240u);
}

TEST(BrutalController, WindowClampsAndZeroRtt) {
  struct Case {
    const char* name;
    std::uint64_t rate;
    RttEstimate rtt;
    std::uint64_t window;
  };
  // 12,500,000 × 3 s × 2 = 75,000,000 is cut to 64 MiB. With no smoothed value the 20 ms sample
  // gives 12,500,000 × 0.02 s × 2 = 500,000.
  for (const Case& c : {Case{"above 64 MiB", k100Mbit, smoothed(seconds(3)), 67108864},
                        Case{"below the minimum", 1000, smoothed(microseconds(100)), 10240},
                        Case{"zero RTT", k100Mbit, smoothed(nanoseconds(0)), 10240},
                        Case{"no smoothed value: the latest sample", k100Mbit,
                             RttEstimate{.latest = milliseconds(20), .min = milliseconds(20)}, 500000}}) {
    SCOPED_TRACE(c.name);
    BrutalController controller(c.rate, kPacket, seconds(0));
    // At the 100 Mbit rate this ack first lifts the window to 1,250,000. Without it the zero RTT
    // case would pass on the starting 10240 alone.
    controller.on_packet_acked(seconds(1), seconds(0), kPacket, false, smoothed(milliseconds(50)));
    controller.on_packet_acked(seconds(1), seconds(0), kPacket, false, c.rtt);
    EXPECT_EQ(controller.window(), c.window);
  }
}

TEST(BrutalController, BytesCountAsPacketsRoundedUp) {
  struct Case {
    std::uint16_t packet_size;
    std::uint64_t bytes;
    std::uint64_t packets;
  };
  // 1500 bytes in 1200-byte packets count as 2, and a single byte as 1. A packet size of 0 acts as
  // 1, which gives 1500 packets.
  for (const Case& c : {Case{1200, 1500, 2}, Case{1200, 1200, 1}, Case{1200, 1, 1}, Case{0, 1500, 1500}}) {
    SCOPED_TRACE(c.bytes);
    BrutalController controller(k100Mbit, c.packet_size, seconds(0));
    controller.on_packet_acked(milliseconds(10), milliseconds(0), c.bytes, false, smoothed(milliseconds(50)));
    controller.on_congestion_event(milliseconds(10), milliseconds(0), false, c.bytes);
    EXPECT_EQ(controller.slots()[0].acked, c.packets);
    EXPECT_EQ(controller.slots()[0].lost, c.packets);
  }
}

TEST(BrutalController, ALossInAReusedSlotClearsItsOldAcks) {
  BrutalController controller(k100Mbit, kPacket, seconds(0));
  controller.on_packet_acked(milliseconds(200), milliseconds(100), 5 * kPacket, false,
                             smoothed(milliseconds(50)));
  // Second 5 lands in slot 0 again, which still holds 5 acks from second 0. The loss is the first
  // event of that second, so the loss path has to reset the slot itself.
  controller.on_congestion_event(milliseconds(5200), milliseconds(5100), false, 3 * kPacket);
  const BrutalController::Slot slot = controller.slots()[0];
  EXPECT_EQ(slot.second, 5u);
  EXPECT_EQ(slot.acked, 0u);
  EXPECT_EQ(slot.lost, 3u);
  // No lost bytes: no event.
  controller.on_congestion_event(milliseconds(5300), milliseconds(5100), false, 0);
  EXPECT_EQ(controller.slots()[0].lost, 3u);
}

// 40 acked and 10 lost in second 0 count while the current second is at most 5.
TEST(BrutalController, SlotsOlderThanFiveSecondsDropOut) {
  struct Case {
    nanoseconds now;
    double ack_rate;
  };
  // 5999 ms is still second 5, so 40 of 50 gives 0.8; 6000 ms is second 6, where no samples are
  // left and the ack rate is 1.
  for (const Case& c : {Case{milliseconds(5999), 0.8}, Case{milliseconds(6000), 1.0}}) {
    SCOPED_TRACE(c.now.count());
    BrutalController controller(k100Mbit, kPacket, seconds(0));
    window_after(controller, milliseconds(300), 40, 10, smoothed(milliseconds(50)));
    EXPECT_DOUBLE_EQ(controller.ack_rate(c.now), c.ack_rate);
  }
}

TEST(BrutalController, BeforeTheStartItIsSecondZeroAndEverySlotCounts) {
  BrutalController controller(k100Mbit, kPacket, seconds(10));
  // With the start at 10 s this is second 7, later than the time used for the next ack.
  window_after(controller, seconds(17), 40, 10, smoothed(milliseconds(50)));
  controller.on_packet_acked(seconds(9), seconds(9), kPacket, false, smoothed(milliseconds(50)));
  EXPECT_EQ(controller.slots()[0].second, 0u);
  EXPECT_EQ(controller.slots()[0].acked, 1u);
  // Seen from second 0, the samples of second 7 still count: 40 + 1 acked of 51 is about 0.804,
  // just above the 0.8 floor.
  EXPECT_DOUBLE_EQ(controller.ack_rate(seconds(9)), 41.0 / 51.0);
  EXPECT_EQ(controller.window(), 1554878u);  // 1250000 × 51 ÷ 41
}

TEST(BrutalController, DatagramSizeChangeKeepsTheWindowAtLeastTheMinimum) {
  BrutalController controller(k100Mbit, kPacket, seconds(0));
  window_after(controller, seconds(1), 1, 0, smoothed(milliseconds(50)));
  controller.on_max_datagram_size(1400);
  EXPECT_EQ(controller.window(), 1250000u);
  // The packet counted at the old size stays one packet; only bytes acked from now on are divided
  // by 1400.
  controller.on_packet_acked(seconds(1), seconds(1), 1500, false, smoothed(milliseconds(50)));
  EXPECT_EQ(controller.slots()[1].acked, 3u);  // 1 + ⌈1500 ÷ 1400⌉
}

TEST(BrutalController, CloneKeepsSlotsWindowAndStartIndependently) {
  BrutalController controller(k100Mbit, kPacket, seconds(100));
  window_after(controller, seconds(101), 40, 10, smoothed(milliseconds(50)));
  auto copy = controller.clone();
  auto* brutal_copy = std::any_cast<BrutalController*>(copy->as_any());
  EXPECT_EQ(copy->window(), 1562500u);
  EXPECT_EQ(brutal_copy->slots()[1].acked, 40u);
  // Same start: second 101 − 100 = 1 again.
  copy->on_congestion_event(seconds(101), seconds(101), false, 50 * kPacket);
  EXPECT_EQ(brutal_copy->slots()[1].lost, 60u);
  EXPECT_EQ(controller.slots()[1].lost, 10u);
  // The copy now has 41 acked, 60 lost and a doubled RTT, which makes its window 12,500,000 × 0.1
  // s × 2 ÷ 0.8 = 3,125,000; the original's must not follow.
  copy->on_packet_acked(seconds(101), seconds(101), kPacket, false, smoothed(milliseconds(100)));
  EXPECT_EQ(controller.window(), 1562500u);
}

// Paced at half of window ÷ RTT, the controller sends at the rate ÷ ack rate.
TEST(BrutalController, PacingRateIsTheRateOverTheAckRate) {
  struct Case {
    std::uint64_t acked;
    std::uint64_t lost;
    double pacing_rate;
  };
  for (const Case& c :
       {Case{1, 0, 12'500'000.0}, Case{40, 10, 15'625'000.0}, Case{90, 10, 12'500'000.0 / 0.9}}) {
    SCOPED_TRACE(c.pacing_rate);
    BrutalControllerFactory factory(k100Mbit);
    auto controller = factory.make(seconds(0), kPacket);
    auto* brutal = std::any_cast<BrutalController*>(controller->as_any());
    const std::uint64_t window =
        window_after(*brutal, seconds(1), c.acked, c.lost, smoothed(milliseconds(50)));
    const kuvo_quic::Pacer pacer(factory.pacing_gain(), kPacket);
    // Half of 1,562,500 ÷ 0.05 s is 15,625,000. The tolerance absorbs the window's rounding:
    // 1,388,888 gives 13,888,880 against 13,888,888.9.
    EXPECT_NEAR(*pacer.rate(window, milliseconds(50)), c.pacing_rate, 20.0);
  }
}

}  // namespace
}  // namespace kuvo_transport::hysteria2
