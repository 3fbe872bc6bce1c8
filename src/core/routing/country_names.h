#pragma once
// Names of the countries that site rules know, in the 22 interface languages.
#include <array>
#include <string_view>

namespace kuvo_client {

// The countries of "country:" site rules, in the order names are matched. Russia is
// not one of them: its rule is the all-Russian-sites preset.
inline constexpr std::array<std::string_view, 12> kSiteCountries = {"cn", "by", "kz", "ua", "uz", "am",
                                                                    "ge", "az", "kg", "tj", "tr", "ir"};

// The country's name in the language (a two-letter code), else in English, else "".
std::string_view country_name(std::string_view country, std::string_view language);

}  // namespace kuvo_client
