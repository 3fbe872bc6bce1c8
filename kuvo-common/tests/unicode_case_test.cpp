#include "kuvo-common/unicode_case.h"

#include <gtest/gtest.h>

namespace kuvo_common {
namespace {

TEST(UnicodeCase, LowersBeyondAscii) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/USR/Bin/Curl", "/usr/bin/curl"},
      {"/opt/ПРОГРАММА/Файл", "/opt/программа/файл"},
      {"\u00C9COLE \u00C0 \u00DE", "\u00E9cole \u00E0 \u00FE"},
      {"\u0391\u03A3\u03A9", "\u03B1\u03C3\u03C9"},  // Greek
      {"\u0130stanbul", "i\u0307stanbul"},           // dotted capital I: two code points
      {"\u1E9E", "\u00DF"},                          // capital sharp s
      {"\u24B6\uFF21", "\u24D0\uFF41"},              // circled and full-width letters
      {"\U00010400", "\U00010428"},                  // Deseret, four UTF-8 bytes
      {"already lower ß", "already lower ß"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeCase, InvalidBytesAreKept) {
  const std::string in = std::string("A\xFF") + "B\xC3";
  EXPECT_EQ(to_lower_unicode(in), std::string("a\xFF") + "b\xC3");
}

TEST(UnicodeCase, Utf8LossyReplacesMaximalSubparts) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xE2\x82", "\uFFFD"},                  // a truncated three-byte sequence: one replacement
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong: each byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace kuvo_common
