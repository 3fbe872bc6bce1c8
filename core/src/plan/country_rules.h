#pragma once
// Per-country routing: a country's national top-level domains and, for some, the
// geosite rule set that lists its sites. The address set of a country is always
// "geoip-" and its code.
#include <array>
#include <span>
#include <string_view>

namespace kuvocore::plan {

struct CountryRule {
  std::string_view code;                       // two lower-case letters
  std::span<const std::string_view> suffixes;  // with leading dots, IDN ones as "xn--"
  std::string_view geosite;                    // empty when no geosite set is used
};

extern const std::array<CountryRule, 12> COUNTRY_RULES;

// The row whose code has exactly the bytes of `code` (no trimming, case-sensitive),
// or nothing.
const CountryRule* country_rules(std::string_view code);

}  // namespace kuvocore::plan
