// Reading the endpoint's two replies.
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/control/control_client.h"

namespace kuvocore {
namespace {

using nlohmann::json;

constexpr std::string_view kUpload = "uploadTotal";
constexpr std::string_view kDownload = "downloadTotal";

// The parser stores a non-negative integer as unsigned, so -1 and 1.0 are refused, as is a number
// beyond 64 bits, which it turns into a float.
std::optional<std::uint64_t> unsigned_value(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// Parses `body` as one JSON value with nothing after it; a total named twice in the top
// object is refused (other keys may repeat: they are not read).
std::optional<json> parse_strict(std::string_view body) {
  bool upload_seen = false;
  bool download_seen = false;
  bool duplicate = false;
  // The callback is needed because the library accepts a repeated key silently. The final false
  // makes a syntax error return a discarded value instead of throwing.
  json value = json::parse(
      body,
      [&](int depth, json::parse_event_t event, json& parsed) {
        // Keys of the top object arrive at depth 1; the same names in nested objects come deeper
        // and do not count.
        if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          // Any other key also binds to download_seen here, so the test on the next line must stay
          // before the flag is touched.
          bool& seen = key == kUpload ? upload_seen : download_seen;
          if (key == kUpload || key == kDownload) {
            duplicate = duplicate || seen;
            seen = true;
          }
        }
        // True keeps the parsed value; false would drop it from the result.
        return true;
      },
      false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Totals> parse_totals(std::string_view body) {
  const auto value = parse_strict(body);
  if (!value) return std::nullopt;
  if (value->is_array()) {
    if (value->size() != 2) return std::nullopt;
    const auto up = unsigned_value((*value)[0]);
    const auto down = unsigned_value((*value)[1]);
    if (!up || !down) return std::nullopt;
    return Totals{*up, *down};
  }
  if (!value->is_object()) return std::nullopt;
  Totals totals;
  // {"uploadTotal":5} gives 5 and 0, but a total that is present as null fails the whole reply.
  for (auto [key, field] : {std::pair{kUpload, &totals.upload}, std::pair{kDownload, &totals.download}}) {
    const auto found = value->find(key);
    if (found == value->end()) continue;
    const auto number = unsigned_value(*found);
    if (!number) return std::nullopt;
    *field = *number;
  }
  return totals;
}

// One bad item refuses the whole list, since skipping it would shift later delays onto the wrong
// targets in ping_group.
std::optional<std::vector<std::int64_t>> parse_delays(std::string_view body) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::int64_t> delays;
  delays.reserve(value.size());
  for (const auto& item : value) {
    if (item.is_number_unsigned()) {
      // Without this check 9223372036854775808 would turn negative in the conversion below.
      if (item.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    } else if (!item.is_number_integer()) {
      return std::nullopt;
    }
    delays.push_back(item.get<std::int64_t>());
  }
  return delays;
}

}  // namespace kuvocore
