/*
 * Checks the country table through its lookup: chosen rows by content, near-miss codes by absence,
 * and the whole table for consistency.
 */
#include "core/src/plan/country_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuvocore::plan {
namespace {

// Copies the views into strings so that a span can be compared with a vector.
std::vector<std::string> texts(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

TEST(CountryRules, FindsRowsByExactCode) {
  const struct {
    const char* code;
    std::vector<std::string> suffixes;
    const char* geosite;
  } cases[] = {
      {"ua", {".ua", ".xn--j1amh"}, ""},
      {"ir", {".ir", ".xn--mgba3a4f16a"}, "category-ir"},
      {"cn", {".cn", ".xn--fiqs8s", ".xn--fiqz9s"}, "cn"},
      {"kz", {".kz", ".xn--80ao21a"}, ""},
      {"tr", {".tr"}, ""},
  };
  for (const auto& c : cases) {
    const CountryRule* row = country_rules(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_EQ(row->code, c.code);
    EXPECT_EQ(texts(row->suffixes), c.suffixes) << c.code;
    EXPECT_EQ(row->geosite, c.geosite) << c.code;
  }
}

TEST(CountryRules, NoTrimmingNoCaseFolding) {
  // "ru" is well formed but has no row; the others differ from a code in case, spaces or length.
  for (const char* code : {"CN", " cn", "cn ", "Ua", "ru", "", "c", "cnn"}) {
    EXPECT_EQ(country_rules(code), nullptr) << '"' << code << '"';
  }
}

TEST(CountryRules, EveryRowIsFoundAsItself) {
  for (const auto& row : COUNTRY_RULES) {
    // Compares addresses, so a repeated code fails too: the lookup would stop at the first of the
    // two rows.
    EXPECT_EQ(country_rules(row.code), &row) << row.code;
    ASSERT_FALSE(row.suffixes.empty()) << row.code;
    EXPECT_EQ(row.suffixes.front(), "." + std::string(row.code)) << "the plain national domain first";
  }
}

}  // namespace
}  // namespace kuvocore::plan
