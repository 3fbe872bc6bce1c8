#include "kuvo-common/base64url.h"

#include <gtest/gtest.h>

namespace kuvo_common {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64url, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string_view raw;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters where base64url differs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64url(bytes(c.raw)), c.text) << c.text;
    EXPECT_EQ(decode_base64url(c.text), bytes(c.raw)) << c.text;
  }
}

TEST(Base64url, RefusesEveryCharacterOutsideTheAlphabet) {
  for (const std::string_view text : {"Zm9v=", "Zm9vYg==", "Zm+v", "Zm/v", "Zm 9v", "Zm9v\n"}) {
    EXPECT_EQ(decode_base64url(text), std::nullopt) << text;
  }
  EXPECT_EQ(decode_base64url(std::string_view("Zm\0v", 4)), std::nullopt);
  EXPECT_EQ(decode_base64url("Zm\xc3\xa9v"), std::nullopt);
}

TEST(Base64url, DropsBitsLeftOverAtTheEnd) {
  EXPECT_EQ(decode_base64url("Z"), bytes(""));         // a lone character yields no byte
  EXPECT_EQ(decode_base64url("Zm9vZ"), bytes("foo"));  // nor does a lone final one
  EXPECT_EQ(decode_base64url("Zh"), bytes("f"));       // non-zero spare bits are ignored
}

}  // namespace
}  // namespace kuvo_common
