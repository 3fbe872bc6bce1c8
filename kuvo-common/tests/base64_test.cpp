#include "kuvo-common/base64.h"

#include <gtest/gtest.h>

namespace kuvo_common {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodeWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"user:pass", "dXNlcjpwYXNz"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(encode_base64(bytes_of(plain)), encoded) << plain;
  const std::uint8_t high[] = {0xfb, 0xff};
  EXPECT_EQ(encode_base64(high), "+/8=");
}

TEST(Base64, StrictUnpaddedDecoding) {
  using A = Base64Alphabet;
  struct Case {
    std::string_view text;
    A alphabet;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const Case cases[] = {
      {"Zm9vYg", A::Standard, bytes_of("foob")},
      {"", A::Standard, bytes_of("")},
      {"+/8", A::Standard, std::vector<std::uint8_t>{0xfb, 0xff}},
      {"-_8", A::UrlSafe, std::vector<std::uint8_t>{0xfb, 0xff}},
      {"-_8", A::Standard, std::nullopt},
      {"+/8", A::UrlSafe, std::nullopt},
      {"Zm9vYg==", A::Standard, std::nullopt},  // padding
      {"Zm9vYh", A::Standard, std::nullopt},    // set bits past the last byte
      {"Zm9vY", A::Standard, std::nullopt},     // a lone final character
      {"Zm9 v", A::Standard, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_unpadded(c.text, c.alphabet), c.bytes) << c.text;
}

// The same texts read strictly and leniently (the lenient form is how keys pasted from
// anywhere are read): what leniency forgives, and what it still refuses.
TEST(Base64, LenientDecodingForgivesPaddingLineBreaksMixedAlphabetsAndSpareBits) {
  using A = Base64Alphabet;
  struct Case {
    std::string_view text;
    A alphabet;
    std::optional<std::vector<std::uint8_t>> strict;
    std::optional<std::vector<std::uint8_t>> lenient;
  };
  const std::vector<std::uint8_t> high{0xfb, 0xff};
  const Case cases[] = {
      {"Zm9vYg", A::Standard, bytes_of("foob"), bytes_of("foob")},
      {"Zm9vYg==", A::Standard, std::nullopt, bytes_of("foob")},
      {"Zm9v\r\nYg", A::Standard, std::nullopt, bytes_of("foob")},
      {"=Zm=9vYg", A::Standard, std::nullopt, bytes_of("foob")},
      {"+_8", A::Either, high, high},
      {"-/8", A::Either, high, high},
      {"-_8", A::Standard, std::nullopt, std::nullopt},  // leniency keeps the alphabet
      {"Zm9vYh", A::Standard, std::nullopt, bytes_of("foob")},
      {"Zm9vY", A::Standard, std::nullopt, bytes_of("foo")},
      {"Zm9 v", A::Standard, std::nullopt, std::nullopt},
      {"Zm9\tv", A::Either, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.text, c.alphabet, Base64Strictness::Strict), c.strict) << c.text;
    EXPECT_EQ(decode_base64(c.text, c.alphabet, Base64Strictness::Lenient), c.lenient) << c.text;
  }
}

// The envelope's form: url-safe, no padding, strict on the alphabet but not on the end.
std::string encode_url(std::string_view raw) {
  return encode_base64(bytes_of(raw), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  return decode_base64(text, Base64Alphabet::UrlSafe, Base64Strictness::AlphabetOnly);
}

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
    EXPECT_EQ(encode_url(c.raw), c.text) << c.text;
    EXPECT_EQ(decode_url(c.text), bytes_of(c.raw)) << c.text;
  }
}

TEST(Base64url, RefusesEveryCharacterOutsideTheAlphabet) {
  for (const std::string_view text : {"Zm9v=", "Zm9vYg==", "Zm+v", "Zm/v", "Zm 9v", "Zm9v\n"}) {
    EXPECT_EQ(decode_url(text), std::nullopt) << text;
  }
  EXPECT_EQ(decode_url(std::string_view("Zm\0v", 4)), std::nullopt);
  EXPECT_EQ(decode_url("Zm\xc3\xa9v"), std::nullopt);
}

TEST(Base64url, DropsBitsLeftOverAtTheEnd) {
  EXPECT_EQ(decode_url("Z"), bytes_of(""));         // a lone character yields no byte
  EXPECT_EQ(decode_url("Zm9vZ"), bytes_of("foo"));  // nor does a lone final one
  EXPECT_EQ(decode_url("Zh"), bytes_of("f"));       // non-zero spare bits are ignored
}

}  // namespace
}  // namespace kuvo_common
