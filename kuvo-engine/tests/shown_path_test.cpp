/*
 * Checks which paths shown_path gives back unchanged and which it replaces with a note of their
 * length. A path is replaced when it has more than 300 characters, is not valid UTF-8, or holds a
 * control character, a double quote or an opening brace.
 */
#include "kuvo-engine/shown_path.h"

#include <gtest/gtest.h>

namespace kuvoengine {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string placeholder(std::size_t count) {
  return "(это не путь: " + std::to_string(count) + " знаков, показывать не будем)";
}

TEST(ShownPath, ShownOrReplacedWithCharacterCount) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::string limit = "/" + repeat("a", 299);
  const std::string cyrillic = "/" + repeat("я", 199);
  // The note counts characters, not bytes: "/tmp/a\tb" has 5 + 3 = 8, and the undecodable byte in
  // "/tmp/\xff" counts as one, giving 6. The row with a NUL passes its length of 7, as the literal
  // would otherwise be cut short.
  const Case cases[] = {
      {"/etc/kuvo/cfg.json", "/etc/kuvo/cfg.json"},
      {"", ""},
      {limit, limit},  // exactly 300 characters
      {limit + "b", placeholder(301)},
      {cyrillic, cyrillic},  // 200 characters, 399 bytes
      {"/" + repeat("я", 300), placeholder(301)},
      {"/a}b.json", "/a}b.json"},  // a closing brace alone is harmless
      {"/tmp/a\tb", placeholder(8)},
      {"/tmp/\"q\"", placeholder(8)},
      {"/tmp/{x", placeholder(7)},
      {"/tmp/\x7f", placeholder(6)},
      {"/tmp/\u0085x", placeholder(7)},  // U+0085 is two bytes, one character
      {"/tmp/\u009f", placeholder(6)},
      {"/tmp/\u00a0", "/tmp/\u00a0"},  // just past the C1 range
      {"/tmp/\n", placeholder(6)},
      {std::string("/tmp/\0x", 7), placeholder(7)},
      {"/tmp/\xff", placeholder(6)},  // not UTF-8: never shown
      {"/tmp/😀", "/tmp/😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_path(c.path), c.shown) << c.path;
  }
}

}  // namespace
}  // namespace kuvoengine
