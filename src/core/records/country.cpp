/*
 * Reads a location from JSON text and writes it in two forms: an ordered tree for embedding in
 * another record, and a compact array for a whole list. Reading fills the plain members straight
 * from the field table, then handles the required id and the optional translations from their kept
 * text. The list form is built on top of the ordered one, so both take their members from one
 * place.
 */
#include "src/core/records/country.h"

#include "kuvo-common/json/record_reader.h"
#include "src/core/records/json_value.h"
#include "src/core/records/strict_json.h"

namespace kuvo_client {

namespace {

// The strict parse refuses a key given twice at either level. The first value of a wrong type ends
// the read with an error, so the caller gets no partly filled map.
std::expected<CountryTranslations, RecordError> read_translations(std::string_view text) {
  auto tree = parse_strict(text);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_object()) return std::unexpected(RecordError{"translations: expected a map"});
  CountryTranslations translations;
  for (const auto& [language, texts] : tree->items()) {
    if (!texts.is_object()) return std::unexpected(RecordError{"translations: expected a map of texts"});
    // The language entry is made before its texts are looked at, so {"en": {}} stays a language
    // with no texts and is written back as such.
    auto& out = translations[language];
    for (const auto& [key, value] : texts.items()) {
      if (!value.is_string()) return std::unexpected(RecordError{"translations: expected a string"});
      out[key] = value.get<std::string>();
    }
  }
  return translations;
}

}  // namespace

std::expected<Country, RecordError> read_country(std::string_view text) {
  Country country;
  kuvo_common::JsonText id{std::string(kAbsentValue)};
  kuvo_common::JsonText translations;
  const kuvo_common::RecordField fields[] = {
      {"id", &id},
      {"name", &country.name},
      {"city", &country.city},
      {"icon", &country.icon},
      {"icon_url", &country.icon_url},
      {"is_premium", &country.is_premium},
      {"name_en", &country.name_en},
      {"city_en", &country.city_en},
      {"name_zh", &country.name_zh},
      {"city_zh", &country.city_zh},
      {"translations", &translations},
  };
  if (auto read = kuvo_common::read_record(text, {"struct Country", "fields"}, fields); !read)
    return std::unexpected(RecordError{read.error()});
  // This check has to come before the typed read, which would otherwise take the marker for a
  // value.
  if (id.text == kAbsentValue) return std::unexpected(RecordError{"missing field `id`"});
  // read_value puts brackets around the kept text, so 42 becomes [42] and is read as a record of
  // one field given by position.
  auto number = read_value<std::int64_t>(id, "id");
  if (!number) return std::unexpected(number.error());
  country.id = *number;
  // null leaves translations unset, while {} gives a map that is present but empty.
  // country_ordered keeps the two apart: it omits the first and writes the second as {}.
  if (translations.text != "null") {
    auto map = read_translations(translations.text);
    if (!map) return std::unexpected(map.error());
    country.translations = std::move(*map);
  }
  return country;
}

nlohmann::ordered_json country_ordered(const Country& country) {
  nlohmann::ordered_json out = {
      {"id", country.id},           {"name", country.name},         {"city", country.city},
      {"icon", country.icon},       {"icon_url", country.icon_url}, {"is_premium", country.is_premium},
      {"name_en", country.name_en}, {"city_en", country.city_en},   {"name_zh", country.name_zh},
      {"city_zh", country.city_zh},
  };
  if (country.translations) {
    // The reference points into out, whose members may move when another is added, so nothing is
    // added to out while it is in use.
    auto& translations = out["translations"] = nlohmann::ordered_json::object();
    for (const auto& [language, texts] : *country.translations) {
      auto& level = translations[language] = nlohmann::ordered_json::object();
      for (const auto& [key, value] : texts) level[key] = value;
    }
  }
  return out;
}

std::string countries_file_text(const std::vector<Country>& countries) {
  // Made an array up front, so an empty vector is written as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const Country& country : countries) {
    // The sorted tree orders every level; translations are written even when absent.
    nlohmann::json item = nlohmann::json::parse(country_ordered(country).dump());
    if (!country.translations) item["translations"] = nullptr;
    list.push_back(std::move(item));
  }
  return dump_compact(list);
}

}  // namespace kuvo_client
