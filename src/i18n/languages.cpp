#include "src/i18n/languages.h"

#include <cstdlib>

#include "src/i18n/tables.h"

namespace kuvo::i18n {
namespace {

// A locale value that names no language: skipped, the next variable decides.
bool names_no_language(std::string_view value) { return value.empty() || value == "C" || value == "POSIX"; }

// The language part of a locale value: ASCII letters lowered, cut before the first
// "-" or "_" (nothing else cuts: "de.UTF-8" stays "de.utf-8" and names no language).
// Working on bytes gives what decoding with U+FFFD replacement would: a replacement
// character is never ASCII, so it never lowers, cuts or matches a code.
LanguageIndex language_of_value(std::string_view value) {
  char part[3];
  std::size_t length = 0;
  for (char c : value) {
    if (c == '-' || c == '_') {
      break;
    }
    if (length == sizeof part) {
      return kEnglish;  // longer than every code
    }
    part[length++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view code(part, length);
  if (code == "in") {
    code = "id";  // the old code of Indonesian
  }
  const auto rows = language_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].code == code) {
      return static_cast<LanguageIndex>(i);
    }
  }
  return kEnglish;
}

}  // namespace

std::string_view language_code(LanguageIndex index) {
  return language_rows()[index < kLanguageCount ? index : kRussian].code;
}

LanguageIndex language_index(std::string_view code) {
  const auto rows = language_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].code == code) {
      return static_cast<LanguageIndex>(i);
    }
  }
  return kRussian;
}

std::string_view language_display_name(LanguageIndex index) {
  return language_rows()[index < kLanguageCount ? index : kRussian].display_name;
}

LanguageIndex language_of_locale(const char* lc_all, const char* lc_messages, const char* lang) {
  for (const char* value : {lc_all, lc_messages, lang}) {
    if (value != nullptr && !names_no_language(value)) {
      return language_of_value(value);
    }
  }
  return kRussian;
}

LanguageIndex system_language() {
  return language_of_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace kuvo::i18n
