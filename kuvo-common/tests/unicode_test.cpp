#include "kuvo-common/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuvo_common {
namespace {

TEST(SplitUnicodeSpace, WordsBetweenRunsOfWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"eth0\t00000000  0101A8C0", {"eth0", "00000000", "0101A8C0"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      // NO-BREAK SPACE and IDEOGRAPHIC SPACE separate words as ASCII blanks do.
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      // Bytes that are not UTF-8 stay inside their word.
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_unicode_space(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace kuvo_common
