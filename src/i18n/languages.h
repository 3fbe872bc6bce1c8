// The 22 interface languages: index, two-letter code, display name, and the choice
// of the interface language from the process environment.
#pragma once

#include <cstdint>
#include <string_view>

namespace kuvo::i18n {

// An index into the language table (0 ru, 1 en, 2 zh, then de … ur). The UI passes
// it as a signed int, so a negative value arrives here as a large one.
using LanguageIndex = std::uint32_t;

inline constexpr LanguageIndex kRussian = 0;
inline constexpr LanguageIndex kEnglish = 1;
inline constexpr LanguageIndex kChinese = 2;

// The code of the row; an index past the table stands for "ru".
std::string_view language_code(LanguageIndex index);

// The row whose code equals `code` exactly (case-sensitive, no normalisation); 0 when
// no row has it.
LanguageIndex language_index(std::string_view code);

// The row's name in its own language; "Русский" for an index past the table.
std::string_view language_display_name(LanguageIndex index);

// The interface language the locale variables ask for, given their values (nullptr:
// not set), in the order LC_ALL, LC_MESSAGES, LANG.
LanguageIndex language_of_locale(const char* lc_all, const char* lc_messages, const char* lang);

// language_of_locale over the process environment.
LanguageIndex system_language();

}  // namespace kuvo::i18n
