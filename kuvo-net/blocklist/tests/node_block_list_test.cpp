#include "kuvo-net/blocklist/node_block_list.h"

#include <gtest/gtest.h>

namespace kuvo_net {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  NodeBlockList::Clock fn() {
    return [this] { return now; };
  }
};

TEST(NodeBlockList, NormalisedNamesWithoutSubdomains) {
  ManualClock clock;
  NodeBlockList list(clock.fn());
  list.remember_blocked_name("Example.COM.");
  const struct {
    const char* name;
    bool blocked;
  } cases[] = {{"example.com", true},    {"EXAMPLE.com", true}, {"example.com..", true},
               {"a.example.com", false}, {"example.co", false}, {"ПРИМЕР", false}};
  for (const auto& c : cases) EXPECT_EQ(list.is_blocked_name(c.name), c.blocked) << c.name;
  // Only ASCII letters are lower-cased.
  list.remember_blocked_name("ПРИМЕР.рф");
  EXPECT_TRUE(list.is_blocked_name("ПРИМЕР.рф."));
  EXPECT_FALSE(list.is_blocked_name("пример.рф"));
  // The empty name and a name of dots are the same entry.
  list.remember_blocked_name("...");
  EXPECT_TRUE(list.is_blocked_name(""));
}

TEST(NodeBlockList, EntriesExpireAfterTheLifetime) {
  ManualClock clock;
  NodeBlockList list(clock.fn());
  list.remember_blocked_name("a.example");
  clock.now += 599s + 999ms;
  EXPECT_TRUE(list.is_blocked_name("a.example"));
  // Recording again restarts the 600 s.
  list.remember_blocked_name("a.example");
  clock.now += 599s;
  EXPECT_TRUE(list.is_blocked_name("a.example"));
  clock.now += 1s;
  EXPECT_FALSE(list.is_blocked_name("a.example"));
  EXPECT_EQ(list.size(), 0u);  // removed by the lookup
  // A time after "now" (a clock that went back) still counts as blocked.
  list.remember_blocked_name("b.example");
  clock.now -= 10s;
  EXPECT_TRUE(list.is_blocked_name("b.example"));
}

TEST(NodeBlockList, FullListRecordsNothingUntilEntriesExpire) {
  ManualClock clock;
  NodeBlockList list(clock.fn());
  for (std::size_t i = 0; i < kBlockListLimit; ++i) list.remember_blocked_name("n" + std::to_string(i));
  list.remember_blocked_name("late.example");
  EXPECT_FALSE(list.is_blocked_name("late.example"));
  EXPECT_EQ(list.size(), kBlockListLimit);
  // A known name is not refreshed either while the list is full of fresh entries.
  clock.now += 300s;
  list.remember_blocked_name("fresh.example");
  EXPECT_FALSE(list.is_blocked_name("fresh.example"));
  clock.now += 300s;
  list.remember_blocked_name("late.example");
  EXPECT_TRUE(list.is_blocked_name("late.example"));
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace kuvo_net
