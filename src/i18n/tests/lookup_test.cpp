/*
 * Checks how a text is looked up by language and key, and how it is split into rows for display.
 * Calls that pass fixture() run on a small made-up catalogue that isolates single rules, while
 * calls without a catalogue pin texts of the built-in one. The Translate tests cover the fallback
 * between the sets and the LinesForKey tests the choice and splitting of line breaks.
 */
#include "src/i18n/lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_tables.h"
#include "kuvo/settings.h"

namespace kuvo::i18n {
namespace {

using ::testing::ElementsAre;

constexpr LanguageIndex kGerman = 3;
constexpr LanguageIndex kFrench = 5;
// One more than the last row, 21 for Urdu; a language added to the table would make this a valid
// index.
constexpr LanguageIndex kPastTheTable = 22;
// A negative number cast to the index type must be treated like any other index past the table.
constexpr auto kNegativeFromTheUi = static_cast<LanguageIndex>(-1);

// A name before "::" is looked up among namespaces and types, not functions, so this function can
// share its name with the namespace it reads from.
const Catalogue& fixture() { return fixture::catalogue; }

// The fallback chain, on made-up texts that show each of its steps.
TEST(Translate, FallsBackThroughShortSetOwnTableAndEnglish) {
  struct Case {
    LanguageIndex index;
    const char* key;
    std::string expected;
  };
  // Index 22 gets Russian for "send_log" but English for "connect", so clamping the index once
  // before the lookup would break one of the two. For "routing_ctx_post" German gives "" although
  // English has "work": the presence of an entry ends the search, not its having words.
  const Case cases[] = {
      {kGerman, "send_log", "Protokoll senden"},  // the language's short text
      {kEnglish, "send_log", "Send log"},
      {kFrench, "send_log", "Send log"},                // no French short text: English
      {kPastTheTable, "send_log", "Отправить журнал"},  // past the table: Russian short set
      {kNegativeFromTheUi, "send_log", "Отправить журнал"},
      {kGerman, "ping", "Ping"},  // no German entry: English
      {kChinese, "ping", "Ping"},
      {kGerman, "routing_ctx_post", ""},  // an empty entry is a translation
      {kEnglish, "routing_ctx_post", "work"},
      {kRussian, "connect", "Подключиться"},
      {kChinese, "connect", "连接"},
      {kGerman, "connect", "Verbinden"},
      {kPastTheTable, "connect", "Connect"},  // past the table: English main set
      {kNegativeFromTheUi, "connect", "Connect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate(fixture(), c.index, c.key), c.expected) << c.index << " " << c.key;
  }
}

// The near misses check that a key matches whole and in its exact case: "connec" is a prefix of a
// real key and "connect " has a trailing space. Since a missing key and an empty translation both
// come back as "", translate alone can't tell them apart.
TEST(Translate, KeysNoSetHoldsGiveTheEmptyTextInEveryLanguage) {
  // Besides ordinary rows, these take in the last row, the first index past the table and the
  // largest 32-bit value.
  for (LanguageIndex index : {0u, 1u, 2u, 3u, 12u, 21u, 22u, 0xffffffffu}) {
    for (const char* key : {"", "Connect", "CONNECT", "connect ", "connec", "no_such_key", "send_log_short",
                            "a_key_longer_than_every_key_of_the_sets_by_far"}) {
      EXPECT_EQ(translate(index, key), "") << index << " \"" << key << '"';
      EXPECT_EQ(translate(fixture(), index, key), "") << index << " \"" << key << '"';
    }
  }
}

// These functions each ask a single set and do not fall back, so nullopt means that this set has
// no entry, even where translate would still find a text elsewhere.
TEST(Translate, CodesOutsideEachSetAreAbsent) {
  for (const char* code : {"ru", "en", "zh", "xx", ""}) {
    EXPECT_EQ(other_language_text(fixture(), code, "connect"), std::nullopt) << code;
  }
  EXPECT_EQ(other_language_text(fixture(), "de", "connect"), "Verbinden");
  // The same key and language as in the short set check below: "send_log" is absent from the
  // German main table but present in the short set.
  EXPECT_EQ(other_language_text(fixture(), "de", "send_log"), std::nullopt);
  // German does have a text of its own for "own", with its own break, but it is not in the lines
  // set.
  EXPECT_EQ(lines_set_text(fixture(), "de", "own"), std::nullopt);
  EXPECT_EQ(lines_set_text(fixture(), "en", "own"), "One\ntwo\nthree");
  EXPECT_EQ(short_set_text(fixture(), "xx", "send_log"), std::nullopt);
  EXPECT_EQ(short_set_text(fixture(), "de", "send_log"), "Protokoll senden");
}

TEST(Translate, BuiltInTextsTheClientReliesOn) {
  EXPECT_EQ(translate(kEnglish, "send_log"), "Send log");
  EXPECT_EQ(translate(kPastTheTable, "send_log"), "Отправить журнал");
  EXPECT_EQ(translate(kPastTheTable, "connect"), "Connect");
  EXPECT_EQ(translate(kGerman, "ping"), "Ping");
  EXPECT_EQ(translate(kChinese, "ms"), "ms");
  EXPECT_EQ(translate(kRussian, "ms"), "мс");
  EXPECT_EQ(translate(kEnglish, "routing_ctx_post"), "work");
  // The next two checks show that a key's name is no guide to its text: "regular_servers" is shown
  // as "Premium servers".
  EXPECT_EQ(translate(kEnglish, "regular_servers"), "Premium servers");
  EXPECT_EQ(translate(kEnglish, "premium_servers"), "Russian mobile restrictions bypass");
  EXPECT_EQ(translate(kRussian, "billing_note_short"),
            "Чтобы использовать другую, потребуется создать новый аккаунт");
  // The name of Chinese stays in Chinese script in each of these languages, so it is not
  // translated along with the texts around it.
  for (LanguageIndex index : {0u, 1u, 2u}) {
    EXPECT_EQ(translate(index, "lang_chinese"), "中文") << index;
  }
  // The transient states end in three full stops, the two progress texts in U+2026.
  EXPECT_TRUE(translate(kEnglish, "connecting").ends_with("..."));
  EXPECT_TRUE(translate(kRussian, "connecting").ends_with("..."));
  // The comparison is by bytes, so three full stops and the single character U+2026 can't pass for
  // each other.
  EXPECT_TRUE(translate(kEnglish, "log_sending").ends_with("…"));
  EXPECT_TRUE(translate(kRussian, "update_downloading").ends_with("…"));
}

TEST(Translate, TheLogSavedToastEndsWithTheSupportChatHandle) {
  // Taking the handle from the settings keeps the test valid for a build configured with another
  // one; the leading space separates it from the sentence.
  const std::string tail = " " + std::string(settings::support_chat_handle);
  EXPECT_EQ(translate(kEnglish, "err_log_saved"),
            "Couldn't send. The log was saved to the desktop — send it to" + tail);
  EXPECT_EQ(translate(kRussian, "err_log_saved"),
            "Не удалось отправить. Журнал сохранён на рабочий стол — пришлите его в" + tail);
  EXPECT_EQ(translate(fixture(), kEnglish, "err_log_saved"), "Saved, send it to @support");
}

// A text with n line feeds gives n + 1 rows, so a break at the end leaves an empty last row. A
// carriage return stays in its row. An empty text or a missing key gives one empty row, not an
// empty list.
TEST(LinesForKey, SplitsAtEveryBreakOnly) {
  EXPECT_THAT(lines_for_key(fixture(), kEnglish, "tail"), ElementsAre("ends with a break", ""));
  EXPECT_THAT(lines_for_key(fixture(), kEnglish, "cr"), ElementsAre("one\r", "two"));
  EXPECT_THAT(lines_for_key(fixture(), kEnglish, "no_such_key"), ElementsAre(""));
  EXPECT_THAT(lines_for_key(kGerman, "no_such_key"), ElementsAre(""));
  EXPECT_THAT(lines_for_key(fixture(), kGerman, "routing_ctx_post"), ElementsAre(""));
}

// The order the cases pin down: the language's own lines text, then the English lines text if what
// would be shown equals the English, and otherwise the main text at its own breaks.
TEST(LinesForKey, TakesTheLinesSetWhereItHasTheText) {
  // The language's own lines text.
  EXPECT_THAT(lines_for_key(fixture(), kEnglish, "same"), ElementsAre("Same", "words here"));
  EXPECT_THAT(lines_for_key(fixture(), kRussian, "same"), ElementsAre("Те", "же слова"));
  // No lines text in Chinese: its main text at its own breaks.
  EXPECT_THAT(lines_for_key(fixture(), kChinese, "same"), ElementsAre("同样的", "词"));
  // German's own entry equals English: the English breaks.
  EXPECT_THAT(lines_for_key(fixture(), kGerman, "same"), ElementsAre("Same", "words here"));
  // French has no entry and shows English: the English breaks.
  EXPECT_THAT(lines_for_key(fixture(), kFrench, "own"), ElementsAre("One", "two", "three"));
  // German's own different text keeps its own breaks.
  EXPECT_THAT(lines_for_key(fixture(), kGerman, "own"), ElementsAre("Eins", "zwei drei"));
  // Past the table the lines set answers in Russian.
  EXPECT_THAT(lines_for_key(fixture(), kPastTheTable, "same"), ElementsAre("Те", "же слова"));
  // The same index and key give English here and Russian rows above. The English main text also
  // breaks elsewhere than its lines text, which is "Same" and "words here".
  EXPECT_EQ(translate(fixture(), kPastTheTable, "same"), "Same words\nhere");
}

TEST(LinesForKey, BuiltInLineBreaks) {
  // The main text of this key has no break at all, so the three rows can come only from the lines
  // set.
  EXPECT_THAT(lines_for_key(kRussian, "billing_note_short"),
              ElementsAre("Чтобы использовать другую,", "потребуется создать новый", "аккаунт"));
  // The lines set can also take a break away: the main text has one after "possible", yet the
  // result is a single row.
  EXPECT_THAT(lines_for_key(kEnglish, "signup_subtitle"),
              ElementsAre("Registration is only possible after entering it"));
  EXPECT_EQ(translate(kEnglish, "signup_subtitle"), "Registration is only possible\nafter entering it");
  EXPECT_EQ(lines_for_key(kPastTheTable, "billing_note_short"),
            lines_for_key(kRussian, "billing_note_short"));
  EXPECT_THAT(lines_for_key(kEnglish, "save_number_warning"),
              ElementsAre("This 16-digit number is unique and can",
                          "be used to sign in on any device:", "phone, tablet, computer, or TV"));
}

// The dialogs' titles and notes as their layouts expect them.
TEST(LinesForKey, DialogTextsBreakAsTheDialogsExpect) {
  struct Case {
    LanguageIndex index;
    const char* key;
    // Views, to match the element type of what lines_for_key returns, because the check below
    // compares whole vectors.
    std::vector<std::string_view> rows;
  };
  // The number of rows may differ by language for one key: "routing_delete_title_app" takes one
  // row in English and two in Russian.
  const Case cases[] = {
      {kEnglish, "billing_confirm_title", {"The billing country cannot", "be changed"}},
      {kEnglish, "billing_note_short", {"Using a different one requires", "creating a new account"}},
      {kEnglish, "exit_save", {"Save your account number", "before exiting"}},
      {kEnglish, "exit_confirm_title", {"Are you sure you want to", "exit?"}},
      {kEnglish, "exit_confirm_warning", {"Save your account number", "before logging out"}},
      {kEnglish, "routing_delete_title_app", {"Delete app from list?"}},
      {kEnglish, "routing_delete_title_site", {"Delete site from list?"}},
      {kEnglish, "delete_confirm_title", {"Delete this account?"}},
      {kEnglish, "delete_confirm_warning", {"The account can't be restored"}},
      {kEnglish, "update_install", {"Update the app?"}},
      {kEnglish, "update_install_note", {"The app will close and start the", "installer"}},
      {kRussian, "routing_delete_title_app", {"Удалить приложение", "из списка?"}},
      {kRussian, "delete_confirm_warning", {"Аккаунт невозможно", "восстановить"}},
  };
  for (const auto& c : cases) {
    // Whole-vector equality makes a missing, extra or reordered row fail as well as a changed
    // word.
    EXPECT_EQ(lines_for_key(c.index, c.key), c.rows) << c.index << " " << c.key;
  }
}

}  // namespace
}  // namespace kuvo::i18n
