// The built-in tables of the nineteen languages beyond Russian, English and Chinese as
// translate sees them: what they leave to English, the routing sentence's end, and the
// Thai word marks surviving the split into rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"
#include "src/i18n/tables.h"

namespace kuvo::i18n {
namespace {

using ::testing::ElementsAre;

struct Language {
  std::string_view code;
  bool routing_end_has_words;
};
constexpr Language kLanguages[] = {{"de", false}, {"es", false}, {"fr", false}, {"it", false}, {"pt", false},
                                   {"nl", false}, {"pl", false}, {"tr", true},  {"id", false}, {"vi", false},
                                   {"sv", false}, {"uk", false}, {"ja", true},  {"ko", true},  {"ar", false},
                                   {"hi", false}, {"el", false}, {"th", false}, {"ur", false}};

LanguageIndex index_of(std::string_view code) { return language_index(code); }

TEST(LanguageTables, UnitsAndEngineErrorsStayEnglish) {
  for (const auto& language : kLanguages) {
    const auto index = index_of(language.code);
    ASSERT_GT(index, kChinese) << language.code;
    for (std::string_view key : {"ping", "ms", "err_bad_config", "err_core_missing"}) {
      EXPECT_EQ(other_language_text(builtin_catalogue(), language.code, key), std::nullopt)
          << language.code << " " << key;
      EXPECT_EQ(translate(index, key), translate(kEnglish, key)) << language.code << " " << key;
    }
    // Only Ukrainian writes the traffic unit its own way.
    EXPECT_EQ(translate(index, "gb_unit") == "GB", language.code != "uk") << language.code;
    for (std::string_view key : {"Ping", "PING", "ping "}) {
      EXPECT_EQ(translate(index, key), "") << language.code << " \"" << key << '"';
    }
  }
  EXPECT_EQ(translate(index_of("uk"), "gb_unit"), "ГБ");
}

TEST(LanguageTables, RoutingSentenceEndsWithWordsOnlyWhereTheGrammarNeedsThem) {
  for (const auto& language : kLanguages) {
    const auto end = translate(index_of(language.code), "routing_ctx_post");
    EXPECT_EQ(!end.empty(), language.routing_end_has_words) << language.code;
    EXPECT_NE(end, translate(kEnglish, "routing_ctx_post")) << language.code;
  }
}

// The first three languages have tables of their own; a code outside the list has none.
TEST(LanguageTables, OtherLanguageTextsNeverAnswerForTheFirstThreeOrAnUnknownCode) {
  for (std::string_view code : {"ru", "en", "zh", "xx"}) {
    for (std::string_view key : builtin_catalogue().main_keys) {
      EXPECT_EQ(other_language_text(builtin_catalogue(), code, key), std::nullopt) << code << " " << key;
    }
  }
}

TEST(LanguageTables, ThaiWelcomeKeepsItsWordMarkInItsRow) {
  EXPECT_THAT(lines_for_key(index_of("th"), "welcome_title_1"), ElementsAre("ยินดี\u200bต้อนรับ"));
}

}  // namespace
}  // namespace kuvo::i18n
