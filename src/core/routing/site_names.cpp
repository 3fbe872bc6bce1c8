/*
 * Translates between what a user types, the entry that is stored and the label that is shown.
 * Typed text is tested as a service, an address or a country, and site_domain_entry reduces the
 * rest to a bare host. In the other direction site_rule_label turns a stored entry back into
 * readable text. The functions keep no state; country matching relies on both sides being in the
 * form that normalize_country_name gives.
 */
#include "src/core/routing/site_names.h"

#include <algorithm>
#include <array>

#include "kuvo-catalogue/ascii_label.h"
#include "kuvo-catalogue/catalogue.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"
#include "src/core/routing/country_names.h"
#include "src/core/text/replace_all.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

// Extra spellings that the name table lacks. They are compared without normalizing, so a new one
// must be in lower case and with "е" for "ё".
struct CountryAlias {
  std::string_view country;
  std::string_view name;  // already in matching form
};
constexpr std::array<CountryAlias, 5> kCountryAliases = {{
    {"kg", "кыргызстан"},
    {"by", "белоруссия"},
    {"by", "belorussia"},
    {"tr", "türkiye"},
    {"ru", "рф"},
}};

// Counts the bytes that do not continue a UTF-8 character: "рф" has 4 bytes but counts as 2.
std::size_t code_point_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view cut_at(std::string_view text, char c) { return text.substr(0, text.find(c)); }

}  // namespace

const kuvo_catalogue::Service* find_catalogue_service(std::string_view text) {
  return kuvo_catalogue::find_service(text);
}

bool is_address_rule(std::string_view text) {
  text = kuvo_common::trim_unicode_space(text);
  if (text.empty()) return false;
  const auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    text = text.substr(0, slash);
  }
  return kuvo_common::IpAddr::parse(text).has_value();
}

// Returns the view from kSiteCountries, not a part of `entry`, so it outlives the entry.
// "country:ru" gives nothing, as "ru" is not in that list.
std::optional<std::string_view> known_country_rule(std::string_view entry) {
  if (!entry.starts_with(kCountryRulePrefix)) return std::nullopt;
  const auto code = entry.substr(kCountryRulePrefix.size());
  for (const auto country : kSiteCountries)
    if (country == code) return country;
  return std::nullopt;
}

std::string normalize_country_name(std::string_view text) {
  std::string lower = kuvo_common::to_lower_unicode(kuvo_common::trim_unicode_space(text));
  replace_all(lower, "ё", "е");
  return lower;
}

// An exact name wins at once, even over an earlier prefix match; otherwise the first prefix match
// in candidate order counts. In Swedish "ki" fits both "kina" and "kirgizistan" and gives "cn".
std::optional<std::string_view> match_country(std::string_view text, std::string_view language) {
  const std::string typed = normalize_country_name(text);
  if (code_point_count(typed) < 2) return std::nullopt;
  // Keeps domains, addresses and links from being read as country names.
  if (typed.find_first_of("./:0123456789") != std::string::npos) return std::nullopt;
  std::optional<std::string_view> prefix_match;
  const auto consider = [&](std::string_view country, std::string_view name) {
    if (name.empty()) return false;
    if (name == typed) return true;
    if (!prefix_match && name.starts_with(typed)) prefix_match = country;
    return false;
  };
  // The size is one for "ru" plus the 12 of kSiteCountries. The copy below checks no bounds, so
  // both must grow together.
  std::array<std::string_view, 13> candidates{"ru"};
  std::copy(kSiteCountries.begin(), kSiteCountries.end(), candidates.begin() + 1);
  for (const auto country : candidates) {
    for (const auto in : {language, std::string_view("ru"), std::string_view("en")})
      if (consider(country, normalize_country_name(country_name(country, in)))) return country;
    for (const auto& alias : kCountryAliases)
      if (alias.country == country && consider(country, alias.name)) return country;
  }
  return prefix_match;
}

std::optional<std::string_view> suggest_country(std::string_view input, std::string_view language,
                                                std::string_view billing_country,
                                                const std::vector<std::string>& site_list) {
  const bool has_preset = std::find(site_list.begin(), site_list.end(), kAllRuPreset) != site_list.end();
  const auto match = match_country(input, language);
  if (!match) {
    // With nothing typed, the preset is offered to accounts billed in "ru" that do not have it
    // yet.
    if (billing_country == "ru" && kuvo_common::trim_unicode_space(input).empty() && !has_preset)
      return std::string_view("ru");
    return std::nullopt;
  }
  if (*match == "ru") return has_preset ? std::nullopt : match;
  const std::string entry = std::string(kCountryRulePrefix) + std::string(*match);
  if (std::find(site_list.begin(), site_list.end(), entry) != site_list.end()) return std::nullopt;
  return match;
}

std::string country_suggestion_text(kuvo::i18n::LanguageIndex language, std::string_view country) {
  using kuvo::i18n::translate;
  if (country == "ru") return std::string(translate(language, "routing_preset_all_ru"));
  std::string text(translate(language, "routing_country_all"));
  const std::string name = country == "cn"
                               ? std::string(translate(language, "routing_country_cn"))
                               : std::string(country_name(country, kuvo::i18n::language_code(language)));
  replace_all(text, "%@", name);
  return text;
}

std::string site_rule_label(std::string_view entry, kuvo::i18n::LanguageIndex language) {
  if (entry == kAllRuPreset) return std::string(kuvo::i18n::translate(language, "routing_preset_all_ru"));
  if (const auto country = known_country_rule(entry)) return country_suggestion_text(language, *country);
  std::string base(entry);
  if (const auto* service = find_catalogue_service(entry))
    base = service->title.empty() ? service->key : service->title;
  // Only names with an encoded label are taken apart, decoded label by label and joined again with
  // dots.
  if (base.find("xn--") == std::string::npos) return base;
  std::string shown;
  kuvo_catalogue::DomainLabels labels(base);
  bool first = true;
  while (const auto label = labels.next()) {
    if (!first) shown.push_back('.');
    shown += kuvo_catalogue::decode_display_label(*label);
    first = false;
  }
  return shown;
}

std::string site_domain_entry(std::string_view trimmed) {
  const std::string lower = kuvo_common::to_lower_unicode(trimmed);
  std::string_view host = lower;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // The path has to go before the "@" search, or an "@" in the path would be taken for the end of
  // the user part.
  host = cut_at(cut_at(cut_at(host, '/'), '?'), '#');
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = cut_at(host, ':');
  if (host.starts_with("www.")) host.remove_prefix(4);
  while (host.starts_with('.')) host.remove_prefix(1);
  while (host.ends_with('.')) host.remove_suffix(1);
  // Only a dotted name with non-ASCII letters is converted to its ASCII form. If that fails, the
  // lower-cased host is kept as typed.
  if (is_ascii(host) || host.find('.') == std::string_view::npos) return std::string(host);
  if (auto ascii = kuvo_catalogue::ascii_domain(host)) return std::move(*ascii);
  return std::string(host);
}

}  // namespace kuvo_client
