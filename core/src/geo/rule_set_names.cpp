/*
 * Decides which rule-set file names a geo update uses. Three builders produce names from a fixed
 * pair, from service names and from country codes, dropping input they cannot use and keeping the
 * input's order. is_rule_set_file_name is the separate gate for names from elsewhere, such as a
 * manifest.
 */
#include "core/src/geo/rule_set_names.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/plan/country_rules.h"

namespace kuvocore::geo {
namespace {

constexpr std::string_view kExtension = ".srs";
constexpr std::size_t kMaxStemLength = 80;
// With "geosite-" in front, the longest service name makes a stem of 8 + 64 = 72 characters,
// within the 80 that the file-name test allows.
constexpr std::size_t kMaxServiceLength = 64;

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// True for an empty text, so callers that need a character must test for one themselves.
bool all_name_chars(std::string_view text) { return std::ranges::all_of(text, is_name_char); }

}  // namespace

bool is_rule_set_file_name(std::string_view name) {
  if (!name.ends_with(kExtension)) return false;
  const std::string_view stem = name.substr(0, name.size() - kExtension.size());
  if (stem.size() > kMaxStemLength || !all_name_chars(stem)) return false;
  return (stem.starts_with("geoip-") && stem.size() >= 6) ||
         (stem.starts_with("geosite-") && stem.size() >= 8);
}

std::vector<std::string> base_rule_set_files() { return {"geosite-category-ru.srs", "geoip-ru.srs"}; }

std::vector<std::string> service_rule_set_files(std::span<const std::string> services) {
  std::vector<std::string> files;
  for (const std::string& name : services) {
    if (name.empty() || name.size() > kMaxServiceLength || !all_name_chars(name)) continue;
    files.push_back(fmt::format("geosite-{}.srs", name));
  }
  return files;
}

std::vector<std::string> country_rule_set_files(std::span<const std::string> countries) {
  std::vector<std::string> files;
  for (const std::string& code : countries) {
    const plan::CountryRule* row = plan::country_rules(code);
    if (!row) continue;
    // The code comes from the table row and not from the caller's text.
    files.push_back(fmt::format("geoip-{}.srs", row->code));
    // A row may have no geosite file; the country then adds one name instead of two.
    if (!row->geosite.empty()) files.push_back(fmt::format("geosite-{}.srs", row->geosite));
  }
  return files;
}

}  // namespace kuvocore::geo
