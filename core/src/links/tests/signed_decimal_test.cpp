/*
 * Pins down which texts parse_signed_decimal accepts: one optional sign, then decimal digits and
 * nothing else, with leading zeros allowed and the value within the int64 range.
 */
#include "core/src/links/signed_decimal.h"

#include <gtest/gtest.h>

namespace kuvocore {
namespace {

TEST(SignedDecimal, SignDigitsAndRange) {
  const struct {
    std::string_view text;
    // Empty means refused: 9223372036854775808 is one past INT64_MAX, while the same digits behind
    // a minus are exactly INT64_MIN.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"+30", 30},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"-+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kuvocore
