#include "kuvo-transport/naive/conn_activity.h"

#include <gtest/gtest.h>

namespace kuvo_transport::naive {
namespace {

TEST(ConnActivity, QuietUnlessADirectionMovesInBulk) {
  auto client = std::make_shared<std::atomic<Stamp>>(0);
  {
    // 100 KiB sent in a window that began 2.5 s ago: over.
    ConnActivity a(client);
    a.on_send(100 * 1024, 10000);
    EXPECT_TRUE(is_quiet(a, 12500));
    EXPECT_EQ(a.bytes_received, 0u);
  }
  {
    // 70000 bytes received within the last second, the last 200 ms ago: bulk.
    ConnActivity a(client);
    a.on_receive(30000, 10000);
    a.on_receive(40000, 10500);
    EXPECT_FALSE(is_quiet(a, 10700));
    EXPECT_EQ(a.first_receive_ms, 10000u);
    EXPECT_EQ(client->load(), 10500u);
    // A second later the window rolls over; the previous one still counts for a while.
    a.on_receive(10, 11200);
    EXPECT_EQ(a.recv.prev_window_bytes, 70000u);
    EXPECT_FALSE(is_quiet(a, 11300));
    EXPECT_TRUE(is_quiet(a, 12300));  // last byte over a second ago
  }
}

TEST(ConnActivity, RoundTripSamplesAreClampedAndSmoothed) {
  ConnActivity a(std::make_shared<std::atomic<Stamp>>(0));
  a.add_rtt_sample(std::chrono::milliseconds(0));
  EXPECT_EQ(a.rtt_ms, 1u);
  a.rtt_ms = 0;
  a.add_rtt_sample(std::chrono::milliseconds(100000));
  EXPECT_EQ(a.rtt_ms, 60000u);
  a.rtt_ms = 100;
  a.add_rtt_sample(std::chrono::milliseconds(180));
  EXPECT_EQ(a.rtt_ms, 110u);
  a.raise_rtt(90);
  EXPECT_EQ(a.rtt_ms, 110u);
  a.raise_rtt(500);
  EXPECT_EQ(a.rtt_ms, 500u);
}

}  // namespace
}  // namespace kuvo_transport::naive
