/*
 * Checks which texts parse_decimal accepts and where it stops, for two integer widths and for a
 * caller's own limit.
 */
#include "kuvo-common/decimal.h"

#include <gtest/gtest.h>
#include <cstdint>

namespace kuvo_common {
namespace {

TEST(ParseDecimal, DigitsWithinTheLimit) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest 32-bit value, so the next number up must give nothing, not 0.
  const Case cases[] = {
      {"0", 0},
      {"+17", 17},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // would wrap without the check
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.value) << c.text;
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
  // The second argument is an inclusive limit: 99 passes with a limit of 99, 100 does not.
  EXPECT_EQ(parse_decimal<std::uint32_t>("100", 99), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("99", 99), 99u);
}

}  // namespace
}  // namespace kuvo_common
