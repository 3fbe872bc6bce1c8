/*
 * Maps a language code to a font family by exact comparison, so "ZH" or "zh-CN" would get Inter;
 * the returned views point at string literals and never expire.
 */
#include "src/i18n/fonts.h"

namespace kuvo::i18n {

std::string_view font_family_of(std::string_view code) {
  if (code == "zh") return "Noto Sans CJK SC";
  if (code == "ja") return "Noto Sans CJK JP";
  if (code == "ko") return "Noto Sans CJK KR";
  if (code == "th") return "Noto Sans Thai";
  if (code == "hi") return "Noto Sans Devanagari";
  if (code == "ar" || code == "ur") return "Noto Sans Arabic";
  return "Inter";
}

std::string_view font_for_language(LanguageIndex index) { return font_family_of(language_code(index)); }

}  // namespace kuvo::i18n
