/*
 * Turns the text of a desktop entry into the few fields that decide whether and how an application
 * is listed. Parsing walks the lines, tracks whether the main group is open, and passes each key
 * and value to one function that fills the entry. The offer check and the command extraction then
 * work on those fields alone, without touching any file.
 */
#include "core/src/apps/desktop_entry.h"

#include <algorithm>
#include <ranges>

#include "kuvo-catalogue/helper_entry.h"
#include "kuvo-common/unicode.h"

namespace kuvocore::apps {
namespace {

std::string_view trim(std::string_view text) { return kuvo_common::trim_unicode_space(text); }

// Folds only the letters A to Z; other bytes must match exactly, and texts of different length are
// never equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Compares whole parts, so "Utility;Settings;" matches but "DesktopSettings;" does not. The empty
// part after a final semicolon is harmless.
bool has_settings_part(std::string_view categories) {
  for (const auto part : std::views::split(categories, ';')) {
    if (equals_ignoring_case(trim(std::string_view(part.begin(), part.end())), "Settings")) return true;
  }
  return false;
}

// Keys must match exactly, so a translated key such as "Name[de]" is ignored. When a key is
// repeated, the last value stands.
void record(DesktopEntry& entry, std::string_view key, std::string_view value) {
  if (key == "Name")
    entry.name = value;
  else if (key == "Exec")
    entry.exec = value;
  else if (key == "Icon")
    entry.icon = value;
  else if (key == "TryExec")
    entry.try_exec = value;
  else if (key == "Type")
    entry.application = value == "Application";
  else if (key == "Hidden")
    entry.hidden = equals_ignoring_case(value, "true");
  else if (key == "NoDisplay")
    entry.no_display = equals_ignoring_case(value, "true");
  else if (key == "Categories")
    entry.settings = has_settings_part(value);
}

}  // namespace

DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_main = false;
  for (const auto piece : std::views::split(text, '\n')) {
    const std::string_view line = trim(std::string_view(piece.begin(), piece.end()));
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      if (line == "[Desktop Entry]") {
        in_main = true;
        continue;
      }
      // Another group: done when the main group already named something.
      if (!entry.name.empty() || !entry.exec.empty()) break;
      // Reached for a group placed before the main one, or after a main group that gave neither
      // name nor command; the search goes on.
      in_main = false;
      continue;
    }
    if (!in_main) continue;
    // Splits at the first equals sign only: "Exec=env A=1 app" gives the key "Exec" and the value
    // "env A=1 app".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    record(entry, trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
  return entry;
}

bool is_offered(const DesktopEntry& entry) {
  return entry.application && !entry.no_display && !entry.hidden && !entry.settings && !entry.name.empty() &&
         !entry.exec.empty() && !kuvo_catalogue::is_helper_entry_name(entry.name);
}

// For "/opt/app/run" in quotes followed by %U, the result is /opt/app/run. A word made only of
// quotes becomes empty, and the next word is tried.
std::optional<std::string> exec_command(std::string_view exec) {
  for (std::string_view word : kuvo_common::split_unicode_space(exec)) {
    if (word.starts_with('%')) continue;
    while (word.starts_with('"')) word.remove_prefix(1);
    while (word.ends_with('"')) word.remove_suffix(1);
    if (!word.empty()) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace kuvocore::apps
