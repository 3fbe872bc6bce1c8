/*
 * Exercises range parsing, the handing out and reuse of offsets, the pair limit, and the store
 * file through saving, restarting, adopting and failed writes. Stores without a file serve where
 * the maps alone matter; the file tests work in a temporary directory, and some count saver
 * wake-ups through a callback. Expected addresses are the pool base plus the offset, so the first
 * name in the default pool gets 198.18.0.1.
 */
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "tests/lib/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

namespace kuvo_net {
namespace {

namespace fs = std::filesystem;
using kuvo_common::IpAddr;

// The text must be a valid address, since the parse result is dereferenced unchecked.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// A file that cannot be opened reads as the empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The stream is a temporary, so the file is flushed and closed by the time the function returns.
void write_text(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// Text that does not parse falls back to the default pool, but a readable prefix that leaves no
// offset is an error. The boundary is /31, with size 2 and offset 1 alone to give.
TEST(FakePool, FromRange) {
  const struct {
    std::optional<std::string_view> range;
    std::optional<FakePool> pool;  // nothing: a configuration error
  } cases[] = {
      {std::nullopt, kDefaultFakePool},
      {"198.18.0.0/15", kDefaultFakePool},
      {"198.19.7.7/15", kDefaultFakePool},  // masked to its network
      {"10.10.0.0/16", FakePool{0x0A0A0000, 65536}},
      {"10.10.0.0/+16", FakePool{0x0A0A0000, 65536}},  // a leading "+" is allowed
      {"10.10.0.0/++16", kDefaultFakePool},
      {"10.10.0.0/+", kDefaultFakePool},
      {"10.0.0.0/+32", std::nullopt},
      {"10.0.0.1/31", FakePool{0x0A000000, 2}},
      {"garbage", kDefaultFakePool},
      {"10.0.0.0/x", kDefaultFakePool},
      {"10.0.0.0/", kDefaultFakePool},
      {"10.0.0.0/32", std::nullopt},
      {"10.0.0.0/0", std::nullopt},
      {"10.0.0.0/40", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = fake_pool_from_range(c.range);
    // Ends the test on a mismatch, because the branches below dereference the pool or read the
    // error on the strength of this check.
    ASSERT_EQ(p.has_value(), c.pool.has_value()) << c.range.value_or("(none)");
    if (p) {
      EXPECT_EQ(*p, *c.pool) << *c.range;
    } else {
      EXPECT_EQ(p.error().kind(), kuvo_common::EngineErrorKind::Config);
    }
  }
}

TEST(FakePool, StorePath) {
  EXPECT_EQ(fakeip_store_path("/var/lib/kuvo/vpn_cache.db"), fs::path("/var/lib/kuvo/vpn_cache.fakeip"));
  EXPECT_EQ(fakeip_store_path("cache"), fs::path("cache.fakeip"));
}

TEST(FakeIpStore, AllocatesAndWrapsRound) {
  FakeIpStore store(kDefaultFakePool, std::nullopt);
  EXPECT_EQ(store.allocate_fake_ip("a.example"), ip("198.18.0.1"));
  EXPECT_EQ(store.allocate_fake_ip("b.example"), ip("198.18.0.2"));
  // A known name gets its old address back and leaves the cursor where it was.
  EXPECT_EQ(store.allocate_fake_ip("a.example"), ip("198.18.0.1"));
  EXPECT_EQ(store.lookup_fake_ip(ip("198.18.0.2")), "b.example");
  EXPECT_EQ(store.lookup_fake_ip(ip("198.18.0.3")), std::nullopt);
  EXPECT_EQ(store.lookup_fake_ip(ip("198.20.0.1")), std::nullopt);
  EXPECT_EQ(store.lookup_fake_ip(ip("::1")), std::nullopt);

  // A pool of four: offsets 1..3, then back to 1, which the newest name takes over.
  FakeIpStore small(FakePool{0x0A000000, 4}, std::nullopt);
  for (const char* n : {"n1", "n2", "n3"}) ASSERT_TRUE(small.allocate_fake_ip(n));
  EXPECT_EQ(small.cursor(), 1u);
  EXPECT_EQ(small.allocate_fake_ip("n4"), ip("10.0.0.1"));
  EXPECT_EQ(small.lookup_fake_ip(ip("10.0.0.1")), "n4");
  // The cursor stands at 2 after n4, so n1 now pushes out n2. The pairs left are n4, n1 and n3.
  EXPECT_EQ(small.allocate_fake_ip("n1"), ip("10.0.0.2"));  // n1 lost its address
  EXPECT_EQ(small.pair_count(), 3u);
}

TEST(FakeIpStore, DefaultPoolCursorWrapsAtLastOffset) {
  FakeIpStore store(kDefaultFakePool, std::nullopt);
  const kuvo_test::TempDir dir("kuvo-fakeip");
  // Restore puts the cursor on the last offset, 131071; the next one is 1.
  const fs::path file = dir.path() / "c.fakeip";
  write_text(file, "131070 x.example");
  FakeIpStore restored(kDefaultFakePool, file);
  restored.restore_fakeip_store();
  EXPECT_EQ(restored.cursor(), 131071u);
  EXPECT_EQ(restored.allocate_fake_ip("y.example"), ip("198.19.255.255"));
  EXPECT_EQ(restored.cursor(), 1u);
  // Only offsets 131070 and 131071 are in use, so z.example takes offset 1 without pushing anyone
  // out.
  EXPECT_EQ(restored.allocate_fake_ip("z.example"), ip("198.18.0.1"));
}

TEST(FakeIpStore, EvictsBeyondTheLimit) {
  FakeIpStore store(kDefaultFakePool, std::nullopt);
  for (std::size_t i = 0; i < kFakeIpMaxPairs; ++i)
    ASSERT_TRUE(store.allocate_fake_ip("n" + std::to_string(i)));
  EXPECT_EQ(store.pair_count(), kFakeIpMaxPairs);
  // The pool has plenty of free offsets here, so it is the pair limit and not a wrap that forces a
  // pair out. Which name goes depends on the hash map's order, so the test does not name it.
  ASSERT_TRUE(store.allocate_fake_ip("one-more"));
  EXPECT_EQ(store.pair_count(), kFakeIpMaxPairs);
  // 8193 is 32 * 256 + 1, hence the last two parts 32.1.
  EXPECT_EQ(store.lookup_fake_ip(ip("198.18.32.1")), "one-more");  // offset 8193
}

TEST(FakeIpStore, RefusesNamesThatWouldBreakTheFile) {
  FakeIpStore store(kDefaultFakePool, std::nullopt);
  // The explicit length of 3 keeps the NUL inside the view; built from the bare literal, it would
  // end after "a". The escapes above U+007F cover a C1 control, a line separator and a no-break
  // space.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"a\nb", "a b", "a\tb", "a\rb", std::string_view("a\0b", 3),
                                               "a\u0085b", "a\u2028b", "a\u00A0b", "a\x7F"}) {
    EXPECT_FALSE(store.allocate_fake_ip(bad)) << bad;
  }
  EXPECT_TRUE(store.allocate_fake_ip("пример.рф"));
  // The refused names left no pair behind.
  EXPECT_EQ(store.pair_count(), 1u);
}

TEST(FakeIpStore, SavesOnlyAfterChangesAndRestoresAfterRestart) {
  const kuvo_test::TempDir dir("kuvo-fakeip");
  const fs::path file = fakeip_store_path(dir.path() / "vpn_cache.db");
  int wakes = 0;
  {
    FakeIpStore store(kDefaultFakePool, file, [&] { ++wakes; });
    ASSERT_TRUE(store.save_fakeip_store());
    EXPECT_FALSE(fs::exists(file));  // nothing changed yet
    const auto a = store.allocate_fake_ip("a.example");
    store.allocate_fake_ip("b.example");
    store.allocate_fake_ip("a.example");
    EXPECT_EQ(wakes, 2);  // only new names wake the saver
    ASSERT_TRUE(store.save_fakeip_store());
    EXPECT_FALSE(fs::exists(dir.path() / "vpn_cache.fakeip.tmp"));
    const std::string text = read_text(file);
    // The lines follow the order of an unordered map, so both orders are right.
    EXPECT_TRUE(text == "1 a.example\n2 b.example" || text == "2 b.example\n1 a.example") << text;
    // No change: the file is not written again.
    fs::remove(file);
    ASSERT_TRUE(store.save_fakeip_store());
    EXPECT_FALSE(fs::exists(file));
    store.allocate_fake_ip("c.example");
    // A save writes the whole mapping and not just the new pair, which is why the restart below
    // finds three.
    ASSERT_TRUE(store.save_fakeip_store());
    EXPECT_EQ(a, ip("198.18.0.1"));
  }
  // A new engine: the same names keep their addresses, new ones continue after them.
  FakeIpStore again(kDefaultFakePool, file);
  again.restore_fakeip_store();
  EXPECT_EQ(again.pair_count(), 3u);
  EXPECT_EQ(again.allocate_fake_ip("b.example"), ip("198.18.0.2"));
  EXPECT_EQ(again.lookup_fake_ip(ip("198.18.0.3")), "c.example");
  // The highest restored offset is 3, so the cursor resumes at 4.
  EXPECT_EQ(again.allocate_fake_ip("d.example"), ip("198.18.0.4"));
}

TEST(FakeIpStore, AdoptedPairsReplaceTheLoadedOnesAndAreSaved) {
  const kuvo_test::TempDir dir("kuvo-fakeip");
  const fs::path file = fakeip_store_path(dir.path() / "vpn_cache.db");
  FakeIpStore old_store(kDefaultFakePool, std::nullopt);
  old_store.allocate_fake_ip("a.example");
  old_store.allocate_fake_ip("b.example");

  int wakes = 0;
  FakeIpStore next(kDefaultFakePool, file, [&] { ++wakes; });
  // Takes offset 1, which a.example holds in the other store, so a merge of the two maps would
  // show up in the checks below.
  next.allocate_fake_ip("stale.example");  // what the new store had loaded
  // Reset so that the count below covers adopt alone.
  wakes = 0;
  next.adopt(old_store.snapshot());
  EXPECT_EQ(wakes, 1) << "the saver writes what was carried over";
  EXPECT_EQ(next.lookup_fake_ip(ip("198.18.0.2")), "b.example");
  // Two and not three: stale.example is gone.
  EXPECT_EQ(next.pair_count(), 2u);
  // The next name continues after the carried-over ones.
  EXPECT_EQ(next.allocate_fake_ip("c.example"), ip("198.18.0.3"));
  ASSERT_TRUE(next.save_fakeip_store());
  EXPECT_TRUE(fs::exists(file));
}

TEST(FakeIpStore, FailedSaveKeepsOldFileAndNextSaveRewrites) {
  const kuvo_test::TempDir dir("kuvo-fakeip");
  const fs::path file = dir.path() / "s.fakeip";
  const fs::path tmp = dir.path() / "s.fakeip.tmp";
  int wakes = 0;
  FakeIpStore store(kDefaultFakePool, file, [&] { ++wakes; });
  store.allocate_fake_ip("old.example");
  ASSERT_TRUE(store.save_fakeip_store());
  const std::string old_text = read_text(file);

  // The temporary file cannot be created: a directory stands in its place.
  store.allocate_fake_ip("new.example");
  // Opening a directory for writing fails, so this save stops before the rename and the store file
  // is not touched.
  fs::create_directory(tmp);
  wakes = 0;
  auto r = store.save_fakeip_store();
  ASSERT_FALSE(r);
  EXPECT_EQ(wakes, 1);  // the saver is woken to try again
  EXPECT_EQ(read_text(file), old_text);
  // Cleared away so that the next failure comes from the rename and not from the open.
  fs::remove(tmp);

  // The rename fails: the store path is a non-empty directory for a moment.
  const fs::path moved = dir.path() / "kept";
  fs::rename(file, moved);
  fs::create_directory(file);
  write_text(file / "x", "x");
  // The failed save above marked the store changed again; otherwise this call would return success
  // without trying to write.
  ASSERT_FALSE(store.save_fakeip_store());
  fs::remove_all(file);
  fs::rename(moved, file);
  EXPECT_EQ(read_text(file), old_text);

  // No new change, yet the next save writes the whole mapping.
  ASSERT_TRUE(store.save_fakeip_store());
  const std::string text = read_text(file);
  // Searched for line by line, since the order in the file is not fixed.
  EXPECT_NE(text.find("1 old.example"), std::string::npos) << text;
  EXPECT_NE(text.find("2 new.example"), std::string::npos) << text;
}

TEST(FakeIpStore, RestorePassesBadLinesOver) {
  const kuvo_test::TempDir dir("kuvo-fakeip");
  const fs::path file = dir.path() / "r.fakeip";
  // Two lines are good: "+7", whose carriage return is stripped, and "500". Offset 0 is never
  // handed out, 131072 is one beyond the last offset, and "12 " has an empty name. The line with 9
  // is split at its first space, and the spaces left in the name get it refused.
  write_text(file,
             "0 zero.example\n"
             "131072 beyond.example\n"
             "nospace\n"
             "12 \n"
             "+7 plus.example\r\n"
             "-3 minus.example\n"
             "+ sign.example\n"
             "99999999999 overflow.example\n"
             "5x bad.example\n"
             "500 five.example\n"
             "9 name with spaces\n"
             "\n");
  FakeIpStore store(kDefaultFakePool, file);
  store.restore_fakeip_store();
  EXPECT_EQ(store.pair_count(), 2u);
  EXPECT_EQ(store.lookup_fake_ip(ip("198.18.0.7")), "plus.example");
  // 500 is 256 + 244, hence 1.244.
  EXPECT_EQ(store.lookup_fake_ip(ip("198.18.1.244")), "five.example");
  // Rejected lines do not move the cursor: it is 500 + 1, although 131072 also appears in the
  // file.
  EXPECT_EQ(store.cursor(), 501u);
  EXPECT_EQ(store.allocate_fake_ip("next.example"), ip("198.18.1.245"));

  FakeIpStore missing(kDefaultFakePool, dir.path() / "absent.fakeip");
  missing.restore_fakeip_store();
  EXPECT_EQ(missing.pair_count(), 0u);
  // A missing file leaves the store as constructed, with the cursor on the first offset.
  EXPECT_EQ(missing.cursor(), 1u);
}

}  // namespace
}  // namespace kuvo_net
