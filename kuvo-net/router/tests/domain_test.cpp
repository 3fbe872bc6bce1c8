/*
 * Checks lower-casing and name matching: each test fills a DomainMatcher through the add_
 * functions and then queries it with domain_matches. Entries are trimmed and lower-cased on the
 * way in, while the queried names here are already lower case. Exact names, suffixes and keywords
 * share one matcher, and a hit in one of them is enough.
 */
#include "kuvo-net/router/domain.h"

#include <gtest/gtest.h>

namespace kuvo_net {
namespace {

TEST(Domain, LowercaseCopyTrimsUnicodeSpaceAndLowersAsciiOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" Example.COM ", "example.com"},
      {"\u3000\u00A0Mixed.Org\u2003\t", "mixed.org"},
      // Letters outside ASCII keep their case: names arrive lower-cased in ASCII only.
      {"ПРИМЕР.рф", "ПРИМЕР.рф"},
      {"\u00C9cole.FR", "\u00C9cole.fr"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_copy(c.in), c.out) << c.in;
}

TEST(Domain, MatcherParts) {
  DomainMatcher m;
  add_domain_name(m, " Exact.COM ");
  add_domain_name(m, "exact.com");
  add_domain_suffix(m, ".Dotted.org");
  add_domain_suffix(m, "plain.net");
  add_domain_suffix(m, "  ");
  add_domain_keyword(m, "tracker");
  // Both spellings normalise to exact.com, so the set keeps one entry.
  EXPECT_EQ(m.exact_names.size(), 1u);
  EXPECT_EQ(m.dotted_suffixes.size(), 1u);
  EXPECT_EQ(m.plain_suffixes.size(), 1u);  // the empty suffix is dropped

  const struct {
    const char* name;
    bool match;
  } cases[] = {
      {"exact.com", true},    {"a.exact.com", false},  // no subdomains for exact names
      {"dotted.org", false},  {"a.dotted.org", true}, {"a.b.dotted.org", true}, {"xdotted.org", false},
      {"plain.net", true},    {"a.plain.net", true},  {"badplain.net", true},   {"plain.net.", false},
      {"mytracker.io", true}, {"exact.com.", false},  {"a.dotted.org.", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_matches(m, c.name), c.match) << c.name;
}

TEST(Domain, EmptyKeywordMatchesEveryName) {
  DomainMatcher m;
  // Blank text trims to an empty keyword, which is kept, unlike an empty suffix.
  add_domain_keyword(m, " \t ");
  EXPECT_TRUE(domain_matches(m, "anything.example"));
  EXPECT_TRUE(domain_matches(m, ""));
}

TEST(Domain, TrailingDotOnlyMatchesKeyword) {
  DomainMatcher m;
  add_domain_name(m, "example.com");
  add_domain_suffix(m, ".example.com");
  // The trailing dot stays part of the queried name, so neither the exact name nor the suffix
  // fits.
  EXPECT_FALSE(domain_matches(m, "example.com."));
  add_domain_keyword(m, "example");
  EXPECT_TRUE(domain_matches(m, "example.com."));
}

}  // namespace
}  // namespace kuvo_net
