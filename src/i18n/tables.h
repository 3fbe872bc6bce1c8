// The shapes of the constant translation tables that the build generates from the
// JSON sources in data/ (generate_tables.py).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kuvo::i18n {

inline constexpr std::size_t kLanguageCount = 22;
// The lines set has texts in the first three languages only: ru, en, zh.
inline constexpr std::size_t kLinesLanguageCount = 3;

struct Entry {
  std::string_view key;
  std::string_view text;
};

// One language's texts of one key set, ordered by key length: the keys of length n
// are entries[starts[n]] up to entries[starts[n + 1]]. A lookup compares only those.
struct KeyTable {
  std::span<const Entry> entries;
  std::span<const std::uint16_t> starts;

  constexpr std::optional<std::string_view> find(std::string_view key) const {
    if (key.size() + 1 >= starts.size()) {
      return std::nullopt;
    }
    for (std::size_t i = starts[key.size()]; i < starts[key.size() + 1]; ++i) {
      if (entries[i].key == key) {
        return entries[i].text;
      }
    }
    return std::nullopt;
  }
};

// The three key sets: main and short by language index, lines for ru, en and zh;
// and the catalogue's keys of each set.
struct Catalogue {
  std::array<KeyTable, kLanguageCount> main;
  std::array<KeyTable, kLanguageCount> short_set;
  std::array<KeyTable, kLinesLanguageCount> lines;
  std::span<const std::string_view> main_keys;
  std::span<const std::string_view> short_keys;
  std::span<const std::string_view> lines_keys;
};

struct LanguageRow {
  std::string_view code;
  std::string_view display_name;
};

struct TrayTexts {
  std::string_view status_connected;
  std::string_view status_disconnected;
  std::string_view connected_tip;
  std::string_view disconnected_tip;
  std::string_view connect_item;
  std::string_view disconnect_item;
  std::string_view open_item;
  std::string_view quit_item;
  std::string_view title;
};

struct SupportHoursTexts {
  std::string_view hours;      // while open: holds {from} and {to}
  std::string_view asleep;     // first line while closed: holds {from}
  std::string_view write_now;  // second line while closed
};

// The tables built into the client (generated from data/).
const Catalogue& builtin_catalogue();
std::span<const LanguageRow, kLanguageCount> language_rows();
std::span<const TrayTexts, kLanguageCount> tray_rows();
std::span<const SupportHoursTexts, kLanguageCount> support_hours_rows();

}  // namespace kuvo::i18n
