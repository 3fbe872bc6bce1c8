#pragma once
// A location as the client keeps it: in account.json's selected_country and, compact,
// in countries.json. The id is required; every other member has a default.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/records/record_error.h"

namespace kuvo_client {

// Language code → text key → text; both levels in ascending byte order.
using CountryTranslations = std::map<std::string, std::map<std::string, std::string>>;

struct Country {
  std::int64_t id = 0;
  std::string name;
  std::string city;
  std::string icon;
  std::string icon_url;
  bool is_premium = false;
  std::string name_en;
  std::string city_en;
  std::string name_zh;
  std::string city_zh;
  std::optional<CountryTranslations> translations;

  friend bool operator==(const Country&, const Country&) = default;
};

// Reads one Country value (an object, or an array of the fields in order).
std::expected<Country, RecordError> read_country(std::string_view text);

// The members in their order, translations only when present (account.json).
nlohmann::ordered_json country_ordered(const Country& country);

// countries.json: a compact array, every object with all 11 members sorted by key,
// absent translations as null.
std::string countries_file_text(const std::vector<Country>& countries);

}  // namespace kuvo_client
