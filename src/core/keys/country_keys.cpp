/*
 * Keeps the location keys in memory and mirrors them to a JSON file. A refresh has two halves:
 * begin_refresh decides whether a request is due and returns its start time, and the caller passes
 * that time back to on_keys with the result. store_country_key updates a single key between
 * refreshes, and saved_key reads one. Changes to the keys are saved as a whole record, while
 * reading a file that does not parse gives an empty record, which makes the next refresh due.
 */
#include "src/core/keys/country_keys.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kuvo-common/json/record_reader.h"
#include "src/core/api/origin_state.h"
#include "src/core/files/write_file_atomic.h"
#include "src/core/paths/client_paths.h"
#include "src/core/records/strict_json.h"
#include "src/core/text/trim.h"

namespace kuvo_client {

namespace {

constexpr std::string_view kKeysFile = "country_keys.json";

constexpr std::string_view kNotNow = "ключи стран: не сейчас ({})";
constexpr std::string_view kNoneYet = "ключи стран: у сервера для этого устройства пока нет";
constexpr std::string_view kSaved = "ключи стран: сохранено {}";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// One value that is not a string rejects the whole map, not just its entry.
std::optional<std::map<std::string, std::string>> read_key_map(const std::string& text) {
  auto tree = parse_strict(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  std::map<std::string, std::string> keys;
  for (const auto& [name, value] : tree->items()) {
    if (!value.is_string()) return std::nullopt;
    keys[name] = value.get<std::string>();
  }
  return keys;
}

// The times are unsigned, so a clock set back would otherwise wrap to a huge age; here it counts
// as no time passed.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::filesystem::path country_keys_path() { return config_dir() / kKeysFile; }

CountryKeys read_country_keys(std::string_view text) {
  text = without_byte_order_mark(text);
  const std::string_view body = trim_white_space(text);
  if (body.empty() || body.front() != '{') return {};
  CountryKeys out;
  // Holds the raw JSON of the nested object, which read_key_map parses in a second step.
  kuvo_common::JsonText keys{"{}"};
  const kuvo_common::RecordField fields[] = {{"keys", &keys},
                                             {"fetched_at", &out.fetched_at},
                                             {"refresh_s", &out.refresh_s},
                                             {"attempt_at", &out.attempt_at}};
  if (!kuvo_common::read_record(text, {"struct CountryKeys", "fields"}, fields)) return {};
  auto map = read_key_map(keys.text);
  if (!map) return {};
  out.keys = std::move(*map);
  return out;
}

std::string country_keys_text(const CountryKeys& keys) {
  // The ordered type writes the fields in the order they are set here.
  nlohmann::ordered_json out;
  auto& map = out["keys"] = nlohmann::ordered_json::object();
  for (const auto& [name, key] : keys.keys) map[name] = key;
  out["fetched_at"] = keys.fetched_at;
  out["refresh_s"] = keys.refresh_s;
  out["attempt_at"] = keys.attempt_at;
  return dump_pretty(out);
}

CountryKeys load_country_keys(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A read error midway would leave a cut-off text, so it counts as no record.
  if (in.bad()) return {};
  return read_country_keys(text);
}

void save_country_keys(const CountryKeys& keys, const std::filesystem::path& file) {
  (void)write_file_atomic(file, country_keys_text(keys));
}

// "-7" and "+7" pass; "", "-" and "+-7" fail on the digit test, and 9223372036854775808 fails on
// the range.
bool usable_key_name(std::string_view name) {
  std::string_view digits = name;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // from_chars reads a minus but no plus: the range check runs on what it can read.
  const std::string_view number = name.front() == '+' ? digits : name;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  return error == std::errc() && end == number.data() + number.size();
}

// The clock is kept by reference and must outlive the cache.
CountryKeysCache::CountryKeysCache(CountryKeys record, std::filesystem::path file, const Clock& clock,
                                   Log log)
    : record_(std::move(record)), file_(std::move(file)), clock_(clock), log_(std::move(log)) {}

std::optional<std::uint64_t> CountryKeysCache::begin_refresh(bool force) {
  const std::uint64_t now = unix_now_secs(clock_);
  const std::uint64_t fresh = record_.refresh_s == 0 ? kDefaultKeysFreshSecs : record_.refresh_s;
  // Force does not skip this test, only the retry wait below. With refresh_s 0 and fetched_at
  // 1000000, nothing starts before 1086400.
  if (elapsed_since(now, record_.fetched_at) < fresh) return std::nullopt;
  if (!force && elapsed_since(now, record_.attempt_at) < kKeysRetrySecs) return std::nullopt;
  // Set before the outcome is known, so a failed request also holds back the next automatic one
  // for kKeysRetrySecs.
  record_.attempt_at = now;
  return now;
}

void CountryKeysCache::on_keys(std::uint64_t request_time,
                               const std::expected<KeysResponse, ApiError>& result) {
  if (!result) {
    log_(fmt::format(fmt::runtime(kNotNow), result.error().message));
    return;
  }
  // Entries are filtered into a separate map first, so a reply without a usable key leaves the
  // record and its fetched_at untouched.
  std::map<std::string, std::string> kept;
  for (const auto& [name, key] : result->keys) {
    std::string value = trimmed(key);
    if (usable_key_name(name) && !value.empty()) kept[name] = std::move(value);
  }
  if (kept.empty()) {
    log_(kNoneYet);
    return;
  }
  // Merges instead of replacing: a location that the reply leaves out keeps its earlier key.
  for (auto& [name, key] : kept) record_.keys[name] = key;
  // Freshness counts from the start of the request, not from the arrival of the reply.
  record_.fetched_at = request_time;
  record_.refresh_s = result->refresh_s == 0 ? kDefaultKeysFreshSecs : result->refresh_s;
  save();
  log_(fmt::format(fmt::runtime(kSaved), kept.size()));
}

// Leaves fetched_at alone, so a single new key does not put off the next fetch of the full set.
void CountryKeysCache::store_country_key(std::int64_t id, std::string_view key) {
  const std::string value = trimmed(key);
  if (id <= 0 || value.empty()) return;
  const std::string name = std::to_string(id);
  const auto found = record_.keys.find(name);
  if (found != record_.keys.end() && found->second == value) return;
  record_.keys[name] = value;
  save();
}

void CountryKeysCache::clear() {
  // Also sets both times back to 0, so the next begin_refresh is due even without force.
  record_ = {};
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

std::optional<std::string> CountryKeysCache::saved_key(std::int64_t id) const {
  const auto found = record_.keys.find(std::to_string(id));
  if (found == record_.keys.end()) return std::nullopt;
  // Trimmed again because keys loaded from the file are taken as they stand there.
  return trimmed(found->second);
}

void CountryKeysCache::save() const { save_country_keys(record_, file_); }

}  // namespace kuvo_client
