/*
 * Keeps a fixed table of country rows and finds one by scanning it for an exact code. The rows
 * hold views of the suffix arrays above the table, and the lookup returns a pointer into the
 * table; all of these have static storage, so results stay valid while the program runs.
 */
#include "core/src/plan/country_rules.h"

#include <algorithm>

namespace kuvocore::plan {

namespace {

constexpr std::array<std::string_view, 3> kCn = {".cn", ".xn--fiqs8s", ".xn--fiqz9s"};
constexpr std::array<std::string_view, 2> kBy = {".by", ".xn--90ais"};
constexpr std::array<std::string_view, 2> kKz = {".kz", ".xn--80ao21a"};
constexpr std::array<std::string_view, 2> kUa = {".ua", ".xn--j1amh"};
constexpr std::array<std::string_view, 1> kUz = {".uz"};
constexpr std::array<std::string_view, 2> kAm = {".am", ".xn--y9a3aq"};
constexpr std::array<std::string_view, 2> kGe = {".ge", ".xn--node"};
constexpr std::array<std::string_view, 1> kAz = {".az"};
constexpr std::array<std::string_view, 1> kKg = {".kg"};
constexpr std::array<std::string_view, 1> kTj = {".tj"};
constexpr std::array<std::string_view, 1> kTr = {".tr"};
constexpr std::array<std::string_view, 2> kIr = {".ir", ".xn--mgba3a4f16a"};

}  // namespace

// The row count is written by hand in the type. Were a row removed without lowering it, a blank
// row would fill the gap and a lookup of the empty code would find it.
const std::array<CountryRule, 12> COUNTRY_RULES = {{
    {"cn", kCn, "cn"},
    {"by", kBy, ""},
    {"kz", kKz, ""},
    {"ua", kUa, ""},
    {"uz", kUz, ""},
    {"am", kAm, ""},
    {"ge", kGe, ""},
    {"az", kAz, ""},
    {"kg", kKg, ""},
    {"tj", kTj, ""},
    {"tr", kTr, ""},
    {"ir", kIr, "category-ir"},
}};

const CountryRule* country_rules(std::string_view code) {
  const auto it = std::find_if(COUNTRY_RULES.begin(), COUNTRY_RULES.end(),
                               [&](const CountryRule& row) { return row.code == code; });
  return it == COUNTRY_RULES.end() ? nullptr : &*it;
}

}  // namespace kuvocore::plan
