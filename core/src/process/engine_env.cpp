/*
 * Copies the process environment and rewrites one variable in it for the engine. The service's own
 * choice is looked up first, every existing level entry is then removed, and a valid choice is
 * added at the end.
 */
#include "core/src/process/engine_env.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

extern char** environ;

namespace kuvocore {
namespace {

constexpr std::string_view kEngineLevel = "KUVO_LOG";
constexpr std::string_view kServiceChoice = "KUVO_ENGINE_LOG";
constexpr std::array<std::string_view, 5> kLevelWords = {"error", "warn", "info", "debug", "trace"};

// The value of `entry` when it is "name=value".
std::optional<std::string_view> value_of(std::string_view entry, std::string_view name) {
  // The size test comes first because it makes the index valid; "KUVO_LOG_X=1" fails on the '='
  // test.
  if (entry.size() <= name.size() || entry[name.size()] != '=' || !entry.starts_with(name))
    return std::nullopt;
  return entry.substr(name.size() + 1);
}

// Folds only ASCII capitals, so the result does not depend on the locale.
bool is_level_word(std::string_view value) {
  return std::ranges::any_of(kLevelWords, [value](std::string_view word) {
    return std::ranges::equal(value, word, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
  });
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

std::vector<std::string> engine_environment(std::vector<std::string> env) {
  // A copy, not a view: erasing below moves the strings about.
  std::optional<std::string> chosen;
  for (const auto& entry : env) {
    // The first entry wins, as getenv reads it.
    if (auto value = value_of(entry, kServiceChoice)) {
      // An unknown word still ends the search, so a later duplicate is not considered.
      if (is_level_word(*value)) chosen = std::string(*value);
      break;
    }
  }
  std::erase_if(env, [](const std::string& entry) { return value_of(entry, kEngineLevel).has_value(); });
  if (chosen) env.push_back(std::string(kEngineLevel) + "=" + *chosen);
  return env;
}

}  // namespace kuvocore
