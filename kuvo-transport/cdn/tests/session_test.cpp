// The session's side of the node's records: the replay window, reordering and
// acknowledgements, as one table of arrival orders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvo-transport/cdn/session.h"
#include "kuvo-transport/cdn/tests/test_node.h"

namespace kuvo_transport::cdn {
namespace {

using testing::TestNode;

// Pairs a real session with a test node that holds matching keys, so records sealed by one side
// open on the other.
struct ReceivingChannel {
  ReceivingChannel() {
    const CdnSessionSeed seed = testing::test_seed(CdnCipher::Aes256Gcm);
    session = std::move(*make_cdn_session(node.static_key.public_key, ShapingSettings{}, seed, Instant{}));
    // Must follow make_cdn_session: the node derives its epoch 0 keys from the session's id and
    // the same ephemeral key the seed gave the session.
    node.agree(session.session_id, seed.ephemeral.public_key, CdnCipher::Aes256Gcm);
  }
  // Node record `sequence` carries the text of its number.
  void arrive(std::uint64_t sequence, std::uint64_t ack = 0) {
    // A dropped repeat or a too old record must still return a value, since the table sends both
    // through here. A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(
        receive_record(session, node.data_record(sequence, ack, std::to_string(sequence) + ",")).has_value());
  }
  std::string delivered() const { return {session.received.view().begin(), session.received.view().end()}; }
  std::vector<std::uint64_t> waiting() const {
    std::vector<std::uint64_t> out;
    for (const auto& [sequence, record] : session.reorder) out.push_back(sequence);
    return out;
  }
  TestNode node;
  CdnSession session;
};

TEST(CdnSessionReceive, ArrivalOrders) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> arrivals;
    std::string delivered;
    std::vector<std::uint64_t> waiting;
  };
  // A gap at 0 and the reorder buffer full behind it.
  std::vector<std::uint64_t> full;
  // Starts at 1, so record 0 stays missing and nothing behind it can be delivered.
  for (std::uint64_t s = 1; s <= kReorderLimit; ++s) full.push_back(s);
  std::vector<std::uint64_t> full_then_repeat = full;
  full_then_repeat.push_back(kReorderLimit);
  // With {0, 70, 64}, 0 is delivered at once, while 70 and then 64 are held because 1 is missing.
  // With {100, 30}, record 30 is too far behind 100 and is not even held.
  const Case cases[] = {
      {"in order", {0, 1, 2}, "0,1,2,", {}},
      {"a repeat is dropped", {0, 0, 1}, "0,1,", {}},
      {"a repeat while waiting", {2, 2, 0, 1}, "0,1,2,", {}},
      {"a repeat of a record held ahead takes no room", full_then_repeat, "", full},
      {"reversed", {5, 4, 3, 2, 1, 0}, "0,1,2,3,4,5,", {}},
      {"a jump past the window forgets what was seen", {0, 70, 64}, "0,", {64, 70}},
      {"older than the window", {100, 30}, "", {100}},
      {"a delivered record far behind", {0, 1, 200, 1}, "0,1,", {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivingChannel channel;
    for (std::uint64_t s : c.arrivals) channel.arrive(s);
    EXPECT_EQ(channel.delivered(), c.delivered);
    EXPECT_EQ(channel.waiting(), c.waiting);
  }
}

TEST(CdnSessionReceive, AcknowledgementsReleaseSealedRecords) {
  ReceivingChannel channel;
  CdnSession& s = channel.session;
  std::vector<std::uint64_t> sizes;
  // Sizes are taken from the sealed records themselves, as in_flight counts their bytes.
  for (int i = 0; i < 3; ++i) sizes.push_back((*seal_record(s, 0, Instant{}))->size());
  const std::uint64_t all = sizes[0] + sizes[1] + sizes[2];
  ASSERT_EQ(s.in_flight, all);

  struct Step {
    std::uint64_t ack;
    std::uint64_t front;
    std::uint64_t in_flight;
  };
  // An acknowledgement names the first record not yet confirmed: 2 releases records 0 and 1 and
  // leaves sizes[2] in flight. The steps share one session, so their order matters.
  const Step steps[] = {
      {0, 0, all},
      {2, 2, sizes[2]},
      {1, 2, sizes[2]},  // a lower acknowledgement changes nothing
      {9, 3, 0},         // beyond what was sent: everything is released
  };
  std::uint64_t sequence = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ack);
    // Each step uses a fresh sequence, so no acknowledgement arrives on a repeated record.
    channel.arrive(sequence++, step.ack);
    EXPECT_EQ(s.unacked_front, step.front);
    EXPECT_EQ(s.in_flight, step.in_flight);
    EXPECT_EQ(s.unacked.size(), 3 - step.front);
  }
}

}  // namespace
}  // namespace kuvo_transport::cdn
