#include "kuvo-net/dns/cache.h"

#include <gtest/gtest.h>

#include <string>

namespace kuvo_net::dns {
namespace {

using kuvo_common::IpAddr;
using namespace std::chrono_literals;

// A cache on a clock that moves only when the test says so.
struct ManualCache {
  explicit ManualCache(std::size_t capacity) : cache(capacity, [this] { return now; }) {}
  DnsCache::Instant now{};
  DnsCache cache;
};

const std::vector<IpAddr> kOne{IpAddr::v4(10, 0, 0, 1)};
const std::vector<IpAddr> kTwo{IpAddr::v4(10, 0, 0, 2), *IpAddr::parse("fd00::2")};

TEST(DnsCache, LifetimeIsCappedAndCountedDown) {
  ManualCache c(8);
  c.cache.cache_insert("a.example", 1, kOne, 86400);
  c.now += 1500ms;
  auto hit = c.cache.cache_lookup("a.example", 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->addresses, kOne);
  EXPECT_EQ(hit->remaining_seconds, 598u);  // 598.5 s left, rounded down

  c.now += 598s;  // 599.5 s after the insert
  hit = c.cache.cache_lookup("a.example", 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->remaining_seconds, 0u);

  c.now += 500ms;  // exactly at the expiry: a miss that removes the entry
  EXPECT_FALSE(c.cache.cache_lookup("a.example", 1));
  EXPECT_EQ(c.cache.size(), 0u);
}

TEST(DnsCache, InsertsThatChangeNothingAndReplacements) {
  ManualCache c(8);
  c.cache.cache_insert("a", 1, kOne, 60);
  c.cache.cache_insert("a", 1, kTwo, 0);  // TTL 0: ignored
  c.cache.cache_insert("a", 1, {}, 300);  // no addresses: ignored
  c.cache.cache_insert("b", 1, {}, 300);
  EXPECT_EQ(c.cache.size(), 1u);
  auto hit = c.cache.cache_lookup("a", 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->addresses, kOne);
  EXPECT_EQ(hit->remaining_seconds, 60u);

  // Types are separate keys; names are compared byte for byte.
  c.cache.cache_insert("a", 28, kTwo, 30);
  EXPECT_EQ(c.cache.cache_lookup("a", 28)->addresses, kTwo);
  EXPECT_EQ(c.cache.cache_lookup("a", 1)->addresses, kOne);
  EXPECT_FALSE(c.cache.cache_lookup("A", 1));

  // Inserting an existing key replaces its addresses and lifetime.
  c.cache.cache_insert("a", 1, kTwo, 5);
  hit = c.cache.cache_lookup("a", 1);
  EXPECT_EQ(hit->addresses, kTwo);
  EXPECT_EQ(hit->remaining_seconds, 5u);
}

TEST(DnsCache, FullCacheEvictsLeastRecentlyUsed) {
  ManualCache c(4);
  for (int i = 0; i < 4; ++i) c.cache.cache_insert("n" + std::to_string(i), 1, kOne, 300);
  // A hit makes n0 recent; n1 is now the least recently inserted or hit.
  ASSERT_TRUE(c.cache.cache_lookup("n0", 1));
  c.cache.cache_insert("n4", 1, kOne, 300);
  EXPECT_EQ(c.cache.size(), 4u);
  EXPECT_FALSE(c.cache.cache_lookup("n1", 1));
  for (const char* live : {"n0", "n2", "n3", "n4"}) EXPECT_TRUE(c.cache.cache_lookup(live, 1)) << live;
}

TEST(DnsCache, FullCacheDropsExpiredEntriesFirst) {
  ManualCache c(4);
  c.cache.cache_insert("short1", 1, kOne, 10);
  c.cache.cache_insert("long1", 1, kOne, 300);
  c.cache.cache_insert("short2", 1, kOne, 10);
  c.cache.cache_insert("long2", 1, kOne, 300);
  c.now += 10s;  // both short entries expire now
  c.cache.cache_insert("new", 1, kOne, 300);
  EXPECT_EQ(c.cache.size(), 3u);  // both expired entries went, no live one
  for (const char* live : {"long1", "long2", "new"}) EXPECT_TRUE(c.cache.cache_lookup(live, 1)) << live;
}

}  // namespace
}  // namespace kuvo_net::dns
