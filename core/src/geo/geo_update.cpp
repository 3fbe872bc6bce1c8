/*
 * Reads service and country names from a JSON text and turns them, with a fixed base group, into
 * rule-set downloads. read_geo_params supplies the lists, rule_set_names.h maps them to file
 * names, and a GeoDownloader fetches each group. The groups share only the target directory, the
 * sources and the GET function.
 */
#include "core/src/geo/geo_update.h"

#include <nlohmann/json.hpp>

#include "core/src/geo/rule_set_names.h"
#include "kuvo-common/json/record_reader.h"

namespace kuvocore::geo {
namespace {

constexpr kuvo_common::RecordShape kGeoShape{.expected = "a geo object or array", .items = "lists"};

// All or nothing: one item that is not a string refuses the whole list. A text that does not parse
// gives a discarded value, which is no array either.
std::optional<std::vector<std::string>> texts_of(const kuvo_common::JsonText& list) {
  const auto tree = nlohmann::json::parse(list.text, nullptr, false);
  if (!tree.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& item : tree) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// The downloader lives for one call, so what it learned from a manifest is not carried into the
// next group.
bool download_group(const std::vector<std::string>& files, const std::filesystem::path& dir,
                    const GeoSources& sources, const GeoGet& get) {
  GeoDownloader downloader(sources, get);
  return downloader.download_rule_sets(dir, files);
}

}  // namespace

GeoParams read_geo_params(std::string_view params) {
  // The "[]" defaults make an absent key an empty list instead of a failure.
  kuvo_common::JsonText services{"[]"};
  kuvo_common::JsonText countries{"[]"};
  const kuvo_common::RecordField fields[] = {{"services", &services}, {"countries", &countries}};
  if (!kuvo_common::read_record(params, kGeoShape, fields)) return {};
  auto service_list = texts_of(services);
  auto country_list = texts_of(countries);
  if (!service_list || !country_list) return {};
  return {std::move(*service_list), std::move(*country_list)};
}

bool update_rule_sets(const GeoParams& params, const std::filesystem::path& dir, const GeoSources& sources,
                      const GeoGet& get) {
  // Each result gets its own variable because chaining the calls with || would skip the later
  // groups once one had written a file.
  const bool base = download_group(base_rule_set_files(), dir, sources, get);
  const bool services = download_group(service_rule_set_files(params.services), dir, sources, get);
  const bool countries = download_group(country_rule_set_files(params.countries), dir, sources, get);
  return base || services || countries;
}

}  // namespace kuvocore::geo
