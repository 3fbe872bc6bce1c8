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

}  // namespace
}  // namespace kuvo_common
