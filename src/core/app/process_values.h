#pragma once
// Values the client makes once per process, on first use, from the environment and
// the configuration folder; later readers on any thread see the same value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_client {

// The country of the locale: LC_ALL when set (even empty), else LANG; the piece after
// the first "_", cut at ".", "@" or the next "_", lower-cased; none unless it is two
// ASCII letters. The arguments are the variables' values (nullptr: not set).
std::optional<std::string> home_country_of(const char* lc_all, const char* lang);
const std::optional<std::string>& home_country();

// backend.json's time until which the fallback origin goes first: a decimal Unix time
// (a leading "+" allowed); 0 when unreadable or more than ten minutes ahead of `now`.
std::uint64_t fallback_first_of(std::string_view text, std::uint64_t now);
std::uint64_t fallback_first_time();

}  // namespace kuvo_client
