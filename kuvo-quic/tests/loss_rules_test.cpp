// Loss by time and persistent congestion as pure functions, in tables: the 9/8 margin
// and its 1 ms floor; RFC 9002's persistent-congestion example and what breaks it.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kuvo-quic/loss_time_threshold.h"
#include "kuvo-quic/persistent_congestion.h"

namespace kuvo_quic {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The first two cases swap the latest and smoothed RTT and expect the same 112.5 ms, because the
// larger of the two counts. For 800 µs, 9/8 gives 900 µs, so the 1 ms floor applies. For 900 µs it
// gives 1012.5 µs, just above the floor, and the odd 500 ns would be lost if the result were
// rounded to microseconds. With no RTT at all the floor alone remains.
TEST(LossTimeThreshold, NineEighthsOfTheLargerRttAtLeastOneMillisecond) {
  struct Case {
    nanoseconds latest;
    nanoseconds smoothed;
    nanoseconds delay;
  };
  for (const Case& c : {Case{milliseconds(100), milliseconds(80), microseconds(112'500)},
                        Case{milliseconds(80), milliseconds(100), microseconds(112'500)},
                        Case{microseconds(800), microseconds(800), microseconds(1000)},
                        Case{microseconds(900), microseconds(100), microseconds(1012) + nanoseconds(500)},
                        Case{nanoseconds(0), nanoseconds(0), milliseconds(1)}}) {
    SCOPED_TRACE(c.latest.count());
    EXPECT_EQ(loss_delay(c.latest, c.smoothed), c.delay);
  }
}

TEST(LossTimeThreshold, ReorderingWithinTheMarginIsNotLoss) {
  const nanoseconds delay = loss_delay(milliseconds(100), milliseconds(100));
  struct Case {
    nanoseconds now;
    bool lost;
  };
  // The boundary is inclusive: a packet sent at 1000 ms with a delay of 112.5 ms is lost at
  // exactly 1112.5 ms, and one nanosecond earlier it is not.
  for (const Case& c : {Case{milliseconds(1000) + microseconds(112'500) - nanoseconds(1), false},
                        Case{milliseconds(1000) + microseconds(112'500), true},
                        Case{milliseconds(1100), false}, Case{milliseconds(2000), true}}) {
    SCOPED_TRACE(c.now.count());
    EXPECT_EQ(lost_by_time(milliseconds(1000), c.now, delay), c.lost);
  }
  // The deadline equals the first instant at which lost_by_time turns true, so a timer set for it
  // finds the packet lost when it fires.
  EXPECT_EQ(loss_deadline(milliseconds(1000), delay), milliseconds(1000) + microseconds(112'500));
}

TEST(PersistentCongestion, Duration) {
  // With no RTT variance, the 1 ms granularity takes the place of four times the variance.
  EXPECT_EQ(persistent_congestion_duration(seconds(1), nanoseconds(0), nanoseconds(0)),
            (seconds(1) + milliseconds(1)) * 3);
  // The sum is the smoothed RTT, four times the variance and the peer's ack delay: 100 + 4 × 10 +
  // 25 = 165 ms, then tripled.
  EXPECT_EQ(persistent_congestion_duration(milliseconds(100), milliseconds(10), milliseconds(25)),
            milliseconds(165) * 3);
}

// After the first RTT sample at 0.5 s, #2 to #7 go out each second from 1 s, #8 at 8 s and
// #9 at 12 s as probes; #9's acknowledgement declares #2 to #8 lost, 7 s apart, beyond
// 3 × (1 s + 1 ms).
std::vector<LostPacket> example_losses() {
  std::vector<LostPacket> lost;
  for (std::uint64_t n = 2; n <= 7; ++n) lost.push_back({n, seconds(n - 1), true});
  lost.push_back({8, seconds(8), true});
  return lost;
}

TEST(PersistentCongestion, Table) {
  // This comes to 3.003 s, well under the 7 s between #2 and #8.
  const nanoseconds duration = persistent_congestion_duration(seconds(1), nanoseconds(0), nanoseconds(0));
  const std::optional<nanoseconds> first_sample = milliseconds(500);
  struct Case {
    const char* name;
    std::vector<LostPacket> lost;
    std::optional<nanoseconds> first_sample;
    nanoseconds duration;
    bool persistent;
  };
  // A first sample at 7 s leaves #8 as the single eligible packet, so no pair of ends exists. With
  // the sample at 1.2 s, #2 (sent at 1 s) drops out and #3 at 2 s becomes the start. The last two
  // rows pin a strict comparison: a span equal to the duration is not enough.
  std::vector<Case> cases{
      {"the example", example_losses(), first_sample, duration, true},
      {"no RTT sample yet", example_losses(), std::nullopt, duration, false},
      {"sent before the first sample", example_losses(), seconds(7), duration, false},
      {"#2 before the first sample: #3 to #8 span 6 s", example_losses(), milliseconds(1200),
       milliseconds(6500), false},
      {"#3 to #8 beyond a shorter duration", example_losses(), milliseconds(1200), milliseconds(5500), true},
      {"span equal to the duration", example_losses(), first_sample, seconds(7), false},
      {"span a nanosecond longer", example_losses(), first_sample, seconds(7) - nanoseconds(1), true},
  };
  {
    // #5 got through: the runs #2–#4 and #6–#8 span 2 s and 3 s.
    auto lost = example_losses();
    // Index 3 is #5, since the list starts at #2. The gap in packet numbers is what tells the
    // function that something between was not lost.
    lost.erase(lost.begin() + 3);
    cases.push_back({"an acknowledged packet between", lost, first_sample, duration, false});
    cases.push_back({"each run alone too short", lost, first_sample, seconds(3), false});
    cases.push_back({"one run long enough", lost, first_sample, seconds(3) - nanoseconds(1), true});
  }
  {
    // Only ack-eliciting packets mark the ends: #2 and #8 carried ACKs alone, #3 to #7 span 4 s.
    auto lost = example_losses();
    // Both packets stay in the list, so the numbers have no gap. They just cannot be an end of the
    // span, which now runs from #3 at 2 s to #7 at 6 s.
    lost.front().ack_eliciting = false;
    lost.back().ack_eliciting = false;
    cases.push_back({"ends not ack-eliciting", lost, first_sample, milliseconds(4500), false});
    cases.push_back(
        {"ends not ack-eliciting, shorter duration", lost, first_sample, milliseconds(3500), true});
  }
  // A lone packet would be both ends of its own span, which is zero long.
  cases.push_back({"one lost packet", {{4, seconds(3), true}}, first_sample, duration, false});
  cases.push_back({"nothing lost", {}, first_sample, duration, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_persistent_congestion(c.lost, c.first_sample, c.duration), c.persistent);
  }
}

}  // namespace
}  // namespace kuvo_quic
