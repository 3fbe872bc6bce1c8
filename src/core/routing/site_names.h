#pragma once
// What a typed site rule is (a catalogue service, an address rule, a country name or a
// domain) and how a stored entry is named on the routing page. Pure functions: the
// controller-facing steps live with the routing page.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-catalogue/service.h"
#include "src/i18n/languages.h"

namespace kuvo_client {

inline constexpr std::string_view kAllRuPreset = "preset:all_ru";
inline constexpr std::string_view kCountryRulePrefix = "country:";

const kuvo_catalogue::Service* find_catalogue_service(std::string_view text);
// An IP address, or an address, "/" and one or more digits (the length is not checked).
bool is_address_rule(std::string_view text);
// The code of a "country:" entry naming one of the site countries, byte for byte.
std::optional<std::string_view> known_country_rule(std::string_view entry);
// Trimmed, lower-cased (full Unicode) and with "ё" spelt "е": the form names match in.
std::string normalize_country_name(std::string_view text);
// The country a typed text names in the language, in Russian or in English: an exact
// name of any country wins, else the first country in candidate order whose name begins
// with the text. Russia ("ru") is the first candidate.
std::optional<std::string_view> match_country(std::string_view text, std::string_view language);

// The country rule the add panel offers for what is typed, given the account's billing
// country and the current site list.
std::optional<std::string_view> suggest_country(std::string_view input, std::string_view language,
                                                std::string_view billing_country,
                                                const std::vector<std::string>& site_list);
std::string country_suggestion_text(kuvo::i18n::LanguageIndex language, std::string_view country);
// The text of a site rule row: the preset and country texts, a service's title, else
// the entry with its "xn--" labels shown in Unicode.
std::string site_rule_label(std::string_view entry, kuvo::i18n::LanguageIndex language);

// The stored form of a typed domain: the host alone, lower-cased, without "www.",
// labels beyond ASCII in their "xn--" form; "" when nothing is left.
std::string site_domain_entry(std::string_view trimmed);

}  // namespace kuvo_client
