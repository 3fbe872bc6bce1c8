// The font family the interface uses for each language: the scripts Inter lacks get
// their Noto family.
#pragma once

#include <string_view>

#include "src/i18n/languages.h"

namespace kuvo::i18n {

// The family for a language code; "Inter" for every code without one of its own.
std::string_view font_family_of(std::string_view code);
// The family for a language index (past the table: Russian's, Inter).
std::string_view font_for_language(LanguageIndex index);

}  // namespace kuvo::i18n
