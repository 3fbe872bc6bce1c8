/*
 * Translates connect parameters into a RoutePlan. Applications fill the process names, paths and
 * folders; each site entry is sorted into a preset flag, a country, an address range, a catalogue
 * service or a plain domain. An entry that fits none of the earlier kinds ends up as a domain, so
 * a wrong guess shows as an odd name and not as an error. The list helpers skip values already
 * present, so repeated input does no harm.
 */
#include "core/src/connect/route_plan_builder.h"

#include <charconv>

#include "core/src/connect/path_text.h"
#include "core/src/connect/unique_list.h"
#include "core/src/plan/country_rules.h"
#include "core/src/plan/path_names.h"
#include "kuvo-catalogue/ascii_label.h"
#include "kuvo-catalogue/catalogue.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::connect {

namespace {

constexpr std::string_view kSelectedMode = "selected";
constexpr std::string_view kDomesticPreset = "preset:all_ru";
constexpr std::string_view kCountryPrefix = "country:";
constexpr unsigned kIpv4Width = 32;
constexpr unsigned kIpv6Width = 128;

void add_app(RoutePlan& plan, std::string_view path, const PlanContext& context) {
  // The check is optional: with no callback set, no path is held back. A path it recognises adds
  // nothing at all, not even its name.
  if (context.is_own_binary && context.is_own_binary(path)) return;
  const std::string_view name = plan::file_name_of(path);
  if (!name.empty() && name != ".") add_unique_ignoring_case(plan.process_names, name);
  if (!path.empty()) add_unique_ignoring_case(plan.process_paths, path);
  const std::string_view dir = plan::parent_dir_of(path);
  // "." is neither the root nor a shared folder and could pass is_app_specific_dir, so it is
  // turned away here.
  if (dir != "." && is_app_specific_dir(dir, context.home)) add_unique_ignoring_case(plan.app_dirs, dir);
}

void add_country(RoutePlan& plan, std::string_view code) {
  const plan::CountryRule* rule = plan::country_rules(code);
  if (rule == nullptr) return;
  for (const std::string_view suffix : rule->suffixes) add_unique_ignoring_case(plan.domain_suffixes, suffix);
  // Stores the code as the rule table spells it, not as the entry wrote it, so the exact
  // comparison is enough to avoid duplicates.
  add_unique_exact(plan.countries, rule->code);
}

// "A/B" with A an address and B a prefix length that fits its family. A longer prefix
// would make the engine refuse the whole document, so such a text is left to be a name.
bool is_address_range(std::string_view text) {
  // The caller has already found a slash in the text.
  const std::size_t slash = text.find('/');
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty()) return false;
  unsigned width = 0;
  const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), width);
  // The number must use up all the text after the slash: "24x" stops early and is refused, and so
  // is "24/8".
  if (error != std::errc() || end != bits.data() + bits.size()) return false;
  const auto address = kuvo_common::IpAddr::parse(text.substr(0, slash));
  return address && width <= (address->is_v4() ? kIpv4Width : kIpv6Width);
}

// A domain and its suffix: white space and dots around it dropped, lower-cased.
void add_domain(RoutePlan& plan, std::string_view text) {
  std::string_view trimmed = kuvo_common::trim_unicode_space(text);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return;
  const std::string domain = kuvo_common::to_lower_unicode(trimmed);
  add_unique_ignoring_case(plan.domains, domain);
  // For " .Example.com. " the plan gets the domain "example.com" and the suffix ".example.com".
  add_unique_ignoring_case(plan.domain_suffixes, "." + domain);
}

// An international name with a dot in its ASCII form; anything else as it is.
std::string ascii_form(std::string_view entry) {
  const bool ascii = std::ranges::all_of(entry, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || entry.find('.') == std::string_view::npos) return std::string(entry);
  // If the conversion gives no result, the entry goes on unchanged and is not lost.
  return kuvo_catalogue::ascii_domain(entry).value_or(std::string(entry));
}

}  // namespace

void add_site(RoutePlan& plan, std::string_view entry) {
  if (entry == kDomesticPreset) {
    plan.all_ru = true;
    return;
  }
  if (entry.starts_with(kCountryPrefix)) {
    add_country(plan, entry.substr(kCountryPrefix.size()));
    return;
  }
  const std::string_view text = kuvo_common::trim_unicode_space(entry);
  if (text.find('/') != std::string_view::npos) {
    // A text with a slash that is no valid range is not dropped: it falls through to the service
    // lookup and then to the domains.
    if (is_address_range(text)) return add_unique_ignoring_case(plan.ip_cidrs, text);
  } else if (const auto address = kuvo_common::IpAddr::parse(text)) {
    const unsigned width = address->is_v4() ? kIpv4Width : kIpv6Width;
    return add_unique_ignoring_case(plan.ip_cidrs, std::string(text) + "/" + std::to_string(width));
  }
  const kuvo_catalogue::Service* service = kuvo_catalogue::find_service(entry);
  if (service == nullptr) return add_domain(plan, ascii_form(entry));
  // A service's domains go through add_domain and so get suffixes as well, while its ranges and
  // rule sets are copied as they stand.
  for (const std::string& domain : service->domains) add_domain(plan, domain);
  for (const std::string& range : service->ip_cidrs) add_unique_ignoring_case(plan.ip_cidrs, range);
  for (const std::string& rule_set : service->rule_sets)
    add_unique_ignoring_case(plan.service_rule_sets, rule_set);
}

RoutePlan build_route_plan(const ConnectParams& params, const PlanContext& context) {
  RoutePlan plan;
  // Only this exact text selects; any other mode, an empty one included, leaves the flag false.
  // The lists below are filled either way.
  plan.selected = params.mode == kSelectedMode;
  for (const RoutingApp& app : params.apps) add_app(plan, app.exe_path, context);
  for (const std::string& site : params.sites) add_site(plan, site);
  return plan;
}

}  // namespace kuvocore::connect
