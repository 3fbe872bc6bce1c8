#include "kuvo-common/restriction.h"

#include <gtest/gtest.h>
#include <vector>

namespace kuvo_common {
namespace {

TEST(ParseRestriction, WordsAndUnicodeSpace) {
  struct Case {
    std::string_view value;
    Restriction code;
  };
  const Case cases[] = {
      {"expired", 1},
      {"device_limit", 2},
      {"quota", 4},
      {" quota\u3000", 4},               // ideographic space
      {"\t\u00a0quota\u2029\u0085", 4},  // no-break space, paragraph separator, NEL
      {"\u200a\u202fexpired\u205f", 1},
      {"Quota", 3},  // case-sensitive
      {"", 3},
      {"\u3000", 3},
      {"quota x", 3},
      {"\u200bquota", 3},    // zero-width space is not white space
      {"quota\xe3\x80", 3},  // broken UTF-8 at the end is not trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_restriction(c.value), c.code) << c.value;
  }
}

TEST(SetRestriction, CallbackRunsOncePerChange) {
  std::vector<Restriction> seen;
  set_restriction(kRestrictionNone);
  set_restriction_callback([&](Restriction c) { seen.push_back(c); });
  set_restriction(2);
  set_restriction(2);
  set_restriction(0);
  set_restriction(9);
  set_restriction_callback({});
  set_restriction(0);
  EXPECT_EQ(seen, (std::vector<Restriction>{2, 0, 9}));
  EXPECT_EQ(current_restriction(), 0);
}

}  // namespace
}  // namespace kuvo_common
