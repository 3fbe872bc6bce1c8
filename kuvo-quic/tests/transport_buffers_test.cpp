// The transport's bookkeeping pieces on their own: range sets, send buffers with their
// acknowledged and lost ranges, reassembly, ACK scheduling and the RTT estimate.
#include <gtest/gtest.h>

#include <numeric>

#include "kuvo-quic/ack_tracker.h"
#include "kuvo-quic/range_set.h"
#include "kuvo-quic/recv_buffer.h"
#include "kuvo-quic/rtt.h"
#include "kuvo-quic/send_buffer.h"

namespace kuvo_quic_test {
namespace {

using namespace kuvo_quic;
using namespace std::chrono_literals;

TEST(RangeSet, InsertsMergeAndErasesSplit) {
  struct Step {
    bool insert;
    std::uint64_t start, end;
    RangeSet::Map after;
  };
  const Step steps[] = {
      {true, 10, 20, {{10, 20}}},         {true, 30, 40, {{10, 20}, {30, 40}}},
      {true, 20, 30, {{10, 40}}},  // adjacent on both sides: one range
      {true, 5, 12, {{5, 40}}},           {false, 15, 25, {{5, 15}, {25, 40}}},
      {false, 0, 6, {{6, 15}, {25, 40}}}, {false, 10, 100, {{6, 10}}},
      {true, 6, 10, {{6, 10}}},  // already held
  };
  RangeSet set;
  for (const Step& s : steps) {
    if (s.insert) {
      set.insert(s.start, s.end);
    } else {
      set.erase(s.start, s.end);
    }
    EXPECT_EQ(set.ranges(), s.after) << (s.insert ? "insert " : "erase ") << s.start << ".." << s.end;
  }
  EXPECT_TRUE(set.contains(9));
  EXPECT_FALSE(set.contains(10));
  EXPECT_EQ(set.end_of_run(7), 10u);
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

TEST(SendBuffer, LostRangesGoFirstAndAcknowledgedOnesNeverAgain) {
  SendBuffer b;
  const auto data = counting(300);
  b.append(data);
  b.finish();
  auto first = b.take(100, 1000);
  auto second = b.take(100, 1000);
  auto third = b.take(200, 1000);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(third->offset, 200u);
  EXPECT_TRUE(third->fin);
  EXPECT_FALSE(b.take(100, 1000));
  // 100..200 is lost but 150..160 was acknowledged by a later packet meanwhile.
  b.on_acked(150, 10, false);
  b.on_lost(100, 100, false);
  auto again = b.take(1000, 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 100u);
  EXPECT_EQ(again->data.size(), 50u);
  EXPECT_TRUE(again->retransmission);
  EXPECT_EQ(again->data[0], data[100]);
  again = b.take(1000, 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 160u);
  EXPECT_EQ(again->data.size(), 40u);
  // A lost FIN goes out again even with no data.
  b.on_acked(0, 300, false);
  b.on_lost(200, 100, true);
  auto fin = b.take(1000, 1000);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->fin);
  EXPECT_TRUE(fin->data.empty());
  b.on_acked(300, 0, true);
  EXPECT_TRUE(b.all_acked());
}

TEST(SendBuffer, NewDataStopsAtTheCreditLimit) {
  SendBuffer b;
  b.append(counting(1000));
  auto chunk = b.take(5000, 300);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data.size(), 300u);
  EXPECT_FALSE(b.has_pending(300));
  EXPECT_FALSE(b.take(5000, 300));
  EXPECT_TRUE(b.has_pending(301));
}

TEST(RecvBuffer, OverlappingAndOutOfOrderPiecesReadOnceInOrder) {
  const auto data = counting(100);
  RecvBuffer b;
  b.insert(50, std::span(data).subspan(50, 30));
  b.insert(40, std::span(data).subspan(40, 20));  // overlaps the held piece
  std::vector<std::uint8_t> out(100);
  EXPECT_EQ(b.read(out), 0u);
  b.insert(0, std::span(data).first(45));
  EXPECT_EQ(b.readable_end(), 80u);
  EXPECT_EQ(b.read(std::span(out).first(30)), 30u);
  b.insert(10, std::span(data).subspan(10, 90));  // partly read already
  EXPECT_EQ(b.read(std::span(out).subspan(30)), 70u);
  EXPECT_EQ(out, data);
  EXPECT_EQ(b.buffered(), 0u);
}

TEST(AckTracker, ReportsRangesHighestFirstWithTheDelay) {
  AckTracker t(false, 25ms);
  const QuicTime now{0};
  for (std::uint64_t n : {0, 1, 2, 5, 6, 9}) t.on_packet(n, true, now);
  EXPECT_TRUE(t.ack_due(now));  // a gap
  const AckFrame ack = t.make_ack(now + 8ms, 3);
  EXPECT_EQ(ack.ranges, (std::vector<AckRange>{{9, 9}, {5, 6}, {0, 2}}));
  EXPECT_EQ(ack.ack_delay, 8000u >> 3);
  t.on_ack_sent();
  EXPECT_FALSE(t.ack_due(now));
  // Once the peer saw our ACK up to 6, older numbers are not reported again.
  t.on_ack_acked(6);
  t.on_packet(10, true, now);
  EXPECT_EQ(t.make_ack(now, 3).ranges, (std::vector<AckRange>{{9, 10}}));
}

TEST(RttEstimator, FollowsRfc9002) {
  RttEstimator rtt;
  EXPECT_EQ(rtt.pto(0ms), kInitialRtt + 4 * (kInitialRtt / 2));
  rtt.update(100ms, 0ms);
  EXPECT_EQ(rtt.smoothed(), 100ms);
  EXPECT_EQ(rtt.variation(), 50ms);
  // The ACK delay is taken off unless that would go below the minimum.
  rtt.update(180ms, 20ms);
  EXPECT_EQ(rtt.smoothed(), QuicDuration(7 * 100ms + 160ms) / 8);
  EXPECT_EQ(rtt.variation(), QuicDuration(3 * 50ms + 60ms) / 4);
  rtt.update(90ms, 20ms);
  EXPECT_EQ(rtt.min(), 90ms);
}

}  // namespace
}  // namespace kuvo_quic_test
