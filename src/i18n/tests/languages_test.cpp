/*
 * Checks how a locale name or the process environment picks a language index, and how index, code
 * and display name map to one another. The table-driven test feeds language_of_locale directly,
 * the next one drives system_language through real variables, and the last two query the language
 * table with good and bad input. Two fallbacks run through the cases: no usable locale, an unknown
 * code or an index past the table gives Russian, while a locale naming an unlisted language gives
 * English.
 */
#include "src/i18n/languages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace kuvo::i18n {
namespace {

// A null pointer stands for an unset variable and "" for one set to nothing; the cases expect both
// to be passed over.
struct LocaleCase {
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  LanguageIndex expected;
};

TEST(SystemLanguage, FirstUsableLocaleVariableChoosesTheLanguage) {
  // With {"POSIX", "ja_JP", "fr_FR.UTF-8"} the first value is skipped, "ja_JP" is cut to "ja",
  // index 12, and LANG has no say.
  const LocaleCase cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", 1},
      {nullptr, nullptr, "ru_RU.UTF-8", 0},
      {nullptr, nullptr, "zh_TW", 2},
      {nullptr, nullptr, "zh-Hant", 2},
      {nullptr, nullptr, "pt_BR", 7},
      {nullptr, nullptr, "uk_UA.UTF-8", 11},  // Ukrainian, not a country
      // Only "-" and "_" cut: these become "c.utf" and "de.utf", which name nothing.
      {nullptr, nullptr, "C.UTF-8", 1},
      {nullptr, nullptr, "de.UTF-8", 1},
      {nullptr, nullptr, "de", 3},
      {nullptr, nullptr, "DE", 3},
      {nullptr, nullptr, "in_ID", 14},
      {nullptr, nullptr, "id_ID", 14},
      {nullptr, nullptr, "IN", 14},
      {nullptr, nullptr, "ind_ID", 1},  // only the whole "in" is the old code
      {nullptr, nullptr, "nb_NO", 1},
      {nullptr, nullptr, "iw_IL", 1},
      {nullptr, nullptr, "sr@latin", 1},  // a modifier does not cut either
      {nullptr, nullptr, "POSIX", 0},     // skipped: nothing left
      {nullptr, nullptr, "posix", 1},     // lower case is not skipped
      {"de_DE.UTF-8", nullptr, "fr_FR.UTF-8", 3},
      {"", nullptr, "fr_FR.UTF-8", 5},
      {"C", nullptr, "fr_FR.UTF-8", 5},
      {"POSIX", "ja_JP", "fr_FR.UTF-8", 12},
      {nullptr, "ko_KR", "fr_FR.UTF-8", 13},
      {"", "", "", 0},
      {nullptr, nullptr, nullptr, 0},
      // Invalid UTF-8 is harmless: it never lowers, cuts or matches a code.
      {nullptr, nullptr, "\xff\xfe", 1},
      {nullptr, nullptr, "de\xc3", 1},
      {nullptr, nullptr, "\xc3_DE", 1},
      {nullptr, nullptr, "d\xc5_e", 1},
      {nullptr, nullptr, "de_\xff", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_of_locale(c.lc_all, c.lc_messages, c.lang), c.expected)
        << (c.lc_all ? c.lc_all : "(unset)") << " / " << (c.lc_messages ? c.lc_messages : "(unset)") << " / "
        << (c.lang ? c.lang : "(unset)");
  }
}

// The real environment: the same rules over getenv.
TEST(SystemLanguage, ReadsTheProcessEnvironment) {
  // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
  // returned; the optional keeps unset apart from empty.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved[] = {{"LC_ALL", {}}, {"LC_MESSAGES", {}}, {"LANG", {}}};
  for (auto& s : saved) {
    if (const char* v = getenv(s.name)) {
      s.value = v;
    }
  }
  // LC_ALL has to go first because it outranks the other two. LC_MESSAGES is set but skipped as
  // "C", so LANG decides.
  unsetenv("LC_ALL");
  setenv("LC_MESSAGES", "C", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(system_language(), 3u);
  setenv("LC_ALL", "uk_UA.UTF-8", 1);
  EXPECT_EQ(system_language(), 11u);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  EXPECT_EQ(system_language(), 0u);
  // All three variables are unset by now, so those that were unset at the start need no step here.
  // The checks above are EXPECTs, which carry on after a failure, so the restoring still runs.
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    }
  }
}

// Unlike language_of_locale, which turns "DE" into 3, this lookup neither lowers, cuts nor trims.
// An unknown code gives 0, the same answer as "ru".
TEST(LanguageTable, IndexOfACodeIsExact) {
  EXPECT_EQ(language_index("de"), 3u);
  EXPECT_EQ(language_index("ur"), 21u);
  EXPECT_EQ(language_index("en"), 1u);
  for (const char* code : {"DE", "de_DE", "", "xx", "de ", "d"}) {
    EXPECT_EQ(language_index(code), 0u) << '"' << code << '"';
  }
}

// The rows are 0 to 21, so 22 is the first index outside; the cast of -1 covers a negative index.
TEST(LanguageTable, CodesAndDisplayNamesPastTheTableAreRussian) {
  EXPECT_EQ(language_display_name(14), "Bahasa Indonesia");
  EXPECT_EQ(language_display_name(1), "English");
  EXPECT_EQ(language_display_name(21), "اردو");
  EXPECT_EQ(language_display_name(22), "Русский");
  EXPECT_EQ(language_display_name(static_cast<LanguageIndex>(-1)), "Русский");
  EXPECT_EQ(language_code(20), "th");
  EXPECT_EQ(language_code(22), "ru");
  EXPECT_EQ(language_code(static_cast<LanguageIndex>(-1)), "ru");
}

}  // namespace
}  // namespace kuvo::i18n
