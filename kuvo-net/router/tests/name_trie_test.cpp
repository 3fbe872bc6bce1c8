#include "kuvo-net/router/name_trie.h"

#include <gtest/gtest.h>

#include "kuvo-net/router/tests/trie_builder.h"

namespace kuvo_net {
namespace {

using testing::make_trie;
using testing::trie_parts;

std::string key(std::string_view name, char marker = 0) {
  std::string k = reverse_name(name);
  if (marker != 0) k.push_back(marker);
  return k;
}

TEST(NameTrie, ReverseNameKeepsUtf8SequencesWhole) {
  EXPECT_EQ(reverse_name("abc"), "cba");
  EXPECT_EQ(reverse_name(""), "");
  EXPECT_EQ(reverse_name("пр.a"), "a.рп");
  // An invalid byte counts as one character of its own.
  EXPECT_EQ(reverse_name(std::string("a\xFF") + "b"), std::string("b\xFF") + "a");
}

TEST(NameTrie, ContainsWithMarkers) {
  const NameTrie sub = make_trie({key("example.com", 0x0A), key("exact.org")});
  const NameTrie any = make_trie({key("example.com", 0x0D)});
  struct Case {
    const char* name;
    bool in_sub;
    bool in_any;
  };
  const Case cases[] = {
      {"example.com", true, true},     {"a.example.com", true, true}, {"a.b.example.com", true, true},
      {"badexample.com", false, true}, {"example.co", false, false},  {"xample.com", false, false},
      {"exact.org", true, false},      {"a.exact.org", false, false}, {"", false, false},
      {"example.com.", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_trie_contains(sub, reverse_name(c.name)), c.in_sub) << c.name;
    EXPECT_EQ(name_trie_contains(any, reverse_name(c.name)), c.in_any) << c.name;
  }
}

TEST(NameTrie, ManyKeysNavigateAcrossWords) {
  // Enough nodes that the bitmap spans many words and select samples.
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back(key("host" + std::to_string(i * 7919) + ".example"));
  const NameTrie t = make_trie(keys);
  EXPECT_GT(t.bitmap.size(), 4u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_TRUE(name_trie_contains(t, key("host" + std::to_string(i * 7919) + ".example"))) << i;
    EXPECT_FALSE(name_trie_contains(t, key("host" + std::to_string(i * 7919 + 1) + ".example"))) << i;
  }
}

TEST(NameTrie, RefusesPartsThatDisagree) {
  auto p = trie_parts({"abc", "abd"});
  ASSERT_TRUE(build_name_trie(p.leaves, p.bitmap, p.labels));
  auto longer = p.labels;
  longer.push_back('x');
  auto shorter = p.labels;
  shorter.pop_back();
  auto extra_one = p.bitmap;
  extra_one[0] |= std::uint64_t{1} << 63;
  const struct {
    std::vector<std::uint64_t> bitmap;
    std::vector<std::uint8_t> labels;
  } bad[] = {{p.bitmap, longer}, {p.bitmap, shorter}, {extra_one, p.labels}, {{}, {}}, {{0}, {}}};
  for (const auto& b : bad) {
    auto r = build_name_trie(p.leaves, b.bitmap, b.labels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), kBadNameTrie);
  }
  // Short leaves are extended with zero words.
  EXPECT_TRUE(build_name_trie({}, p.bitmap, p.labels));
}

TEST(NameTrie, AdguardWildcards) {
  // "*.ads.example" style entries: written backwards, a wildcard label in the middle.
  const NameTrie t =
      make_trie({key("ads.example") + "." + "*", key("tracker.") + "\x08", std::string("moc.*.") + "x"});
  struct Case {
    std::string key;
    bool match;
  };
  const Case cases[] = {
      {key("a.ads.example"), true}, {key("x.y.ads.example"), true},
      {key("ads.example"), false},  {key("tracker."), true},  // 0x08 child at the end of the key
      {key("tracker.com"), false},                            // the caller tries the shorter keys
      {key("x.q.com"), true},       {key("x.com"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(adguard_trie_matches(t, c.key), c.match) << c.key;
}

TEST(NameTrie, AdguardWalkIsBoundedWithManyWildcards) {
  // Ten wildcards between single letters, and a long key that almost matches: without
  // remembering failed states the walk would try every way to split the key ten times.
  std::string pattern;
  for (int i = 0; i < 10; ++i) pattern += "a*";
  pattern += "z";
  const NameTrie t = make_trie({pattern});
  const std::string k(400, 'a');
  AdguardWalkStats stats;
  EXPECT_FALSE(adguard_trie_matches(t, k, &stats));
  // States are (node, position): 22 nodes x 401 positions, each scanning a few labels
  // and trying at most 401 split points per wildcard.
  EXPECT_LT(stats.steps, 22u * 401 * 401);
  AdguardWalkStats hit;
  EXPECT_TRUE(adguard_trie_matches(t, k + "z", &hit));
}

TEST(NameTrie, AdguardDepthLimit) {
  // 101 wildcards in a row: the call at depth 101 gives no match.
  const NameTrie deep = make_trie({std::string(101, '*')});
  const NameTrie ok = make_trie({std::string(100, '*')});
  EXPECT_FALSE(adguard_trie_matches(deep, "abc"));
  EXPECT_TRUE(adguard_trie_matches(ok, "abc"));
}

}  // namespace
}  // namespace kuvo_net
