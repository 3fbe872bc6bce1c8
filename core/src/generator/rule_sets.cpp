/*
 * Finds out which rule-set files a plan needs and which of them exist. Each file found yields a
 * definition for the route section and a flag or tag for the rules that use it; a missing file
 * yields neither, so the document stays consistent without it. The order is domestic preset,
 * countries, services.
 */
#include "core/src/generator/rule_sets.h"

#include <algorithm>
#include <system_error>

#include "core/src/plan/country_rules.h"

namespace kuvocore::generator {

namespace {

constexpr std::string_view kDomesticSiteFile = "geosite-category-ru.srs";
constexpr std::string_view kDomesticAddressFile = "geoip-ru.srs";
constexpr std::string_view kSitePrefix = "geosite-";
constexpr std::string_view kAddressPrefix = "geoip-";
constexpr std::string_view kFileSuffix = ".srs";

// A file whose metadata cannot be read counts as missing.
bool file_present(const std::filesystem::path& path) {
  // With an error code, exists reports a failure here instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

class Collector {
 public:
  explicit Collector(const std::filesystem::path& geo_dir) : geo_dir_(geo_dir) {}

  // Adds the reference when the file is there; says whether it did.
  bool reference(std::string_view tag, std::string_view file_name) {
    const auto path = geo_dir_ / file_name;
    if (!file_present(path)) return false;
    refs.references.push_back(
        {{"format", "binary"}, {"path", path.string()}, {"tag", tag}, {"type", "local"}});
    return true;
  }

  // The same for a tag that must stand once in `seen`.
  void reference_once(const std::string& tag, std::vector<std::string>& seen) {
    // Two countries may share a site set, and a code may be repeated. Only found tags are
    // remembered, so a missing file leaves no trace.
    if (std::ranges::find(seen, tag) != seen.end()) return;
    if (reference(tag, tag + std::string(kFileSuffix))) seen.push_back(tag);
  }

  RuleSetRefs refs;

 private:
  // Held by reference: the caller's path must outlive the collector.
  const std::filesystem::path& geo_dir_;
};

}  // namespace

RuleSetRefs collect_rule_sets(const RoutePlan& plan, const std::filesystem::path& geo_dir) {
  Collector collect(geo_dir);
  if (plan.all_ru) {
    collect.refs.domestic_sites = collect.reference(kDomesticSiteTag, kDomesticSiteFile);
    collect.refs.domestic_addresses = collect.reference(kDomesticAddressTag, kDomesticAddressFile);
  }
  for (const auto& code : plan.countries) {
    const plan::CountryRule* row = plan::country_rules(code);
    // An unknown country code is skipped.
    if (row == nullptr) continue;
    if (!row->geosite.empty()) {
      collect.reference_once(std::string(kSitePrefix) + std::string(row->geosite),
                             collect.refs.country_sites);
    }
    // Added even when the row has no site set: "de" gives the tag "geoip-de" and the file
    // "geoip-de.srs".
    collect.reference_once(std::string(kAddressPrefix) + code, collect.refs.country_addresses);
  }
  for (const auto& service : plan.service_rule_sets) {
    std::string tag = std::string(kSitePrefix) + service;
    if (collect.reference(tag, tag + std::string(kFileSuffix)))
      collect.refs.services.push_back(std::move(tag));
  }
  // A member of a local object is not moved implicitly; without std::move the lists would be
  // copied.
  return std::move(collect.refs);
}

}  // namespace kuvocore::generator
