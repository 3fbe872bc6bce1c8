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

}  // namespace
}  // namespace kuvo_common
