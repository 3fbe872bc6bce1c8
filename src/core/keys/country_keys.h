#pragma once
// The connection key of every location, kept in country_keys.json so that a connect need
// not wait for the account server. The server hands out all keys in one reply; they are
// fetched again once they are older than their freshness, with at least 600 s between
// automatic attempts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/api/api_error.h"
#include "src/core/api/replies.h"
#include "src/core/clock/client_clock.h"

namespace kuvo_client {

// Keys are fresh this long when the server names no time.
inline constexpr std::uint64_t kDefaultKeysFreshSecs = 86400;
// Automatic attempts wait this long after the last one; a forced one does not.
inline constexpr std::uint64_t kKeysRetrySecs = 600;

struct CountryKeys {
  // Location id in decimal → connection key (usually a kv1. envelope).
  std::map<std::string, std::string> keys;
  std::uint64_t fetched_at = 0;  // when the last successful request started; 0 never
  std::uint64_t refresh_s = 0;   // 0 means kDefaultKeysFreshSecs
  std::uint64_t attempt_at = 0;  // when the last request started
  friend bool operator==(const CountryKeys&, const CountryKeys&) = default;
};

std::filesystem::path country_keys_path();

// The file's text; anything unreadable (invalid JSON, a field twice, a wrong type) is
// the empty record.
CountryKeys read_country_keys(std::string_view text);
std::string country_keys_text(const CountryKeys& keys);
CountryKeys load_country_keys(const std::filesystem::path& file = country_keys_path());
// A failed write is ignored.
void save_country_keys(const CountryKeys& keys, const std::filesystem::path& file = country_keys_path());

// A reply entry's name that counts: an optional sign and digits, within 64 signed bits.
bool usable_key_name(std::string_view name);

// The record the controller keeps, its file and the rules that change it. UI thread only.
class CountryKeysCache {
 public:
  using Log = std::function<void(std::string_view text)>;

  CountryKeysCache(CountryKeys record, std::filesystem::path file, const Clock& clock, Log log);

  const CountryKeys& record() const { return record_; }

  // The due check and the back-off: the request time when a keys request should start
  // now (attempt_at is set to it, in memory only), else nothing.
  std::optional<std::uint64_t> begin_refresh(bool force);
  // The keys request's result, started at `request_time`.
  void on_keys(std::uint64_t request_time, const std::expected<KeysResponse, ApiError>& result);
  // A fresh key that the connect flow received; written only when it changed.
  void store_country_key(std::int64_t id, std::string_view key);
  // Forgets every key and deletes the file.
  void clear();
  // The saved key of a location, trimmed.
  std::optional<std::string> saved_key(std::int64_t id) const;

 private:
  void save() const;

  CountryKeys record_;
  std::filesystem::path file_;
  const Clock& clock_;
  Log log_;
};

}  // namespace kuvo_client
