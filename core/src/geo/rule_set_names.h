#pragma once
// The rule-set files a geo update asks for, and which names may become files.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kuvocore::geo {

// "geoip-…" (6 to 80 characters before ".srs") or "geosite-…" (8 to 80), of a-z, 0-9,
// '_' and '-' only, ending in ".srs".
bool is_rule_set_file_name(std::string_view name);

// The two files every update keeps current.
std::vector<std::string> base_rule_set_files();

// "geosite-{name}.srs" for each name of 1 to 64 characters of a-z, 0-9, '_' and '-';
// the others are skipped.
std::vector<std::string> service_rule_set_files(std::span<const std::string> services);

// "geoip-{code}.srs", then the country's geosite file when it names one; unknown codes
// are skipped.
std::vector<std::string> country_rule_set_files(std::span<const std::string> countries);

}  // namespace kuvocore::geo
