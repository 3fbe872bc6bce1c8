/*
 * Turns one status line of the engine into a `StartReport`, or into a text saying why it cannot be
 * read. The JSON library parses the line while a callback looks for repeated keys; then the fields
 * are taken by name from an object or by position from an array, through the same type checks.
 */
#include "core/src/engine_run/start_report.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

namespace kuvocore {
namespace {

using nlohmann::json;

// The order is the array form's order, and `take` relies on these indexes.
constexpr std::array<std::string_view, 3> kFields = {"ok", "kind", "error"};

std::unexpected<std::string> fault(std::string text) { return std::unexpected(std::move(text)); }

// Puts `value` into the field at `index` of `report`.
std::expected<void, std::string> take(StartReport& report, std::size_t index, const json& value) {
  // A value of another type is an error, null included: only an absent field keeps its default.
  if (index == 0) {
    if (!value.is_boolean()) return fault(fmt::format("invalid type for `ok`: {}", value.type_name()));
    report.ok = value.get<bool>();
    return {};
  }
  if (!value.is_string())
    return fault(fmt::format("invalid type for `{}`: {}", kFields[index], value.type_name()));
  (index == 1 ? report.kind : report.error) = value.get<std::string>();
  return {};
}

}  // namespace

std::expected<StartReport, std::string> parse_start_report(std::string_view line) {
  std::string duplicate;
  std::array<bool, kFields.size()> seen{};
  json value;
  try {
    // A parsed object holds one value per key, so a repeat can be noticed only during parsing.
    // Depth 1 is the outermost object; a nested "ok" does not count. For {"ok":true,"ok":false}
    // the second key finds seen[0] set and is reported.
    value = json::parse(line, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth != 1 || event != json::parse_event_t::key || !parsed.is_string()) return true;
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (key != kFields[i]) continue;
        if (seen[i] && duplicate.empty()) duplicate = key;
        seen[i] = true;
      }
      return true;
    });
  } catch (const json::exception& error) {
    return fault(error.what());
  }
  if (!duplicate.empty()) return fault(fmt::format("duplicate field `{}`", duplicate));

  StartReport report;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const auto found = value.find(kFields[i]);
      if (found == value.end()) continue;
      if (auto taken = take(report, i, *found); !taken) return fault(taken.error());
    }
    return report;
  }
  // A shorter array leaves the remaining fields at their defaults: [true] gives ok with empty
  // texts.
  if (value.is_array()) {
    if (value.size() > kFields.size())
      return fault(fmt::format("invalid length {}, expected at most {}", value.size(), kFields.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto taken = take(report, i, value[i]); !taken) return fault(taken.error());
    }
    return report;
  }
  return fault(fmt::format("invalid type: {}, expected a status object", value.type_name()));
}

}  // namespace kuvocore
