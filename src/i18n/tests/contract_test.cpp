// The contract every language's texts keep, checked over the compiled tables. Written
// for all 22 languages: a language whose tables are not written yet is skipped by the
// coverage checks until its files exist, and every other check holds for what exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"
#include "src/i18n/tables.h"
#include "src/i18n/tray_texts.h"

namespace kuvo::i18n {
namespace {

using KeySet = std::set<std::string_view>;

const Catalogue& tables() { return builtin_catalogue(); }

KeySet keys_of(const KeyTable& table) {
  KeySet keys;
  for (const auto& e : table.entries) {
    keys.insert(e.key);
  }
  return keys;
}

KeySet main_keys() { return KeySet(tables().main_keys.begin(), tables().main_keys.end()); }

KeySet without(KeySet keys, std::initializer_list<std::string_view> gone) {
  for (auto key : gone) {
    keys.erase(key);
  }
  return keys;
}

// Languages that must have their own main and short tables now.
const std::set<std::string_view> kWrittenLanguages = {"ru", "en", "zh", "de", "es", "fr", "it", "pt",
                                                      "nl", "pl", "tr", "id", "vi", "sv", "uk", "ja",
                                                      "ko", "ar", "hi", "el", "th", "ur"};

// Every (language, set name, entry) of the compiled tables.
struct Text {
  std::string_view code;
  std::string_view set;
  Entry entry;
};
std::vector<Text> all_texts() {
  std::vector<Text> out;
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const auto code = language_rows()[i].code;
    for (const auto& e : tables().main[i].entries) {
      out.push_back({code, "main", e});
    }
    for (const auto& e : tables().short_set[i].entries) {
      out.push_back({code, "short", e});
    }
    if (i < kLinesLanguageCount) {
      for (const auto& e : tables().lines[i].entries) {
        out.push_back({code, "lines", e});
      }
    }
  }
  return out;
}

std::string_view english(std::string_view set, std::string_view key) {
  const KeyTable& table = set == "short" ? tables().short_set[kEnglish] : tables().main[kEnglish];
  return table.find(key).value_or("");
}

TEST(TextContract, CatalogueHas149MainAnd13ShortKeys) {
  EXPECT_EQ(tables().main_keys.size(), 149u);
  EXPECT_EQ(tables().short_keys.size(), 13u);
  EXPECT_EQ(tables().lines_keys.size(), 25u);
}

TEST(TextContract, EachLanguageCoversExactlyItsKeys) {
  const KeySet all = main_keys();
  const KeySet shorts(tables().short_keys.begin(), tables().short_keys.end());
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const auto code = language_rows()[i].code;
    const KeySet main = keys_of(tables().main[i]);
    const KeySet short_set = keys_of(tables().short_set[i]);
    if (kWrittenLanguages.contains(code)) {
      EXPECT_FALSE(main.empty()) << code;
    }
    if (!main.empty()) {
      KeySet expected;
      if (code == "ru" || code == "en") {
        expected = all;
      } else if (code == "zh") {
        expected = without(all, {"gb_unit", "ms", "ping", "lang_russian", "lang_english", "lang_chinese"});
      } else if (code == "uk") {
        expected = without(all, {"err_bad_config", "err_core_missing", "ms", "ping"});
      } else {
        expected = without(all, {"err_bad_config", "err_core_missing", "gb_unit", "ms", "ping"});
      }
      EXPECT_EQ(main, expected) << code;
    }
    if (kWrittenLanguages.contains(code) || !short_set.empty()) {
      EXPECT_EQ(short_set, shorts) << code;
    }
  }
  EXPECT_EQ(keys_of(tables().main[kEnglish]).size(), 149u);
  EXPECT_EQ(keys_of(tables().main[kChinese]).size(), 143u);
  for (std::size_t i = 0; i < kLinesLanguageCount; ++i) {
    EXPECT_EQ(keys_of(tables().lines[i]), KeySet(tables().lines_keys.begin(), tables().lines_keys.end()))
        << i;
  }
}

KeySet keys_with_breaks(const KeyTable& table) {
  KeySet keys;
  for (const auto& e : table.entries) {
    if (e.text.find('\n') != std::string_view::npos) {
      keys.insert(e.key);
    }
  }
  return keys;
}

TEST(TextContract, EnglishAndRussianBreakWhereTheLayoutsExpect) {
  const KeySet english = {"billing_subtitle", "billing_warning", "exit_confirm_title", "exit_confirm_warning",
                          "exit_save",        "remember_number", "save_number_title",  "save_number_warning",
                          "signup_subtitle",  "support_title",   "update_install_note"};
  KeySet russian = without(english, {"save_number_title"});
  russian.insert({"delete_confirm_warning", "routing_delete_title_app"});
  EXPECT_EQ(keys_with_breaks(tables().main[kEnglish]), english);
  EXPECT_EQ(keys_with_breaks(tables().main[kRussian]), russian);
}

// The other 19 languages break where their layouts were measured: per key, the
// languages whose text breaks and the most breaks one text holds. Checked for every
// language whose table exists.
struct BreakRule {
  std::set<std::string_view> languages;
  std::size_t most;
};
std::set<std::string_view> other_languages_but(std::initializer_list<std::string_view> gone) {
  std::set<std::string_view> codes;
  for (std::size_t i = kChinese + 1; i < kLanguageCount; ++i) {
    codes.insert(language_rows()[i].code);
  }
  for (auto code : gone) {
    codes.erase(code);
  }
  return codes;
}
const std::map<std::string_view, BreakRule>& other_language_breaks() {
  static const std::map<std::string_view, BreakRule> rules = {
      {"billing_confirm_title", {other_languages_but({"tr", "ja", "ar", "hi", "th"}), 1}},
      {"billing_note_short", {other_languages_but({"ar", "th"}), 1}},
      {"billing_subtitle", {other_languages_but({"ko", "ar"}), 1}},
      {"billing_warning", {other_languages_but({}), 1}},
      {"delete_confirm_title", {{"uk", "ja", "el"}, 1}},
      {"delete_confirm_warning", {{"de", "fr", "pt", "nl", "pl", "uk", "el"}, 1}},
      {"exit_confirm_title", {{"de", "fr", "nl", "pl", "tr", "hi", "ur"}, 1}},
      {"exit_confirm_warning", {other_languages_but({"ar", "th"}), 1}},
      {"exit_save", {other_languages_but({"ar", "th"}), 2}},
      {"remember_number", {other_languages_but({"ar", "th"}), 2}},
      {"routing_delete_title_app", {{"tr", "uk", "ja", "vi", "el", "ur"}, 1}},
      {"routing_delete_title_site", {{"de", "fr", "nl", "ja", "ko", "vi", "el", "sv", "ur"}, 1}},
      {"save_number_title", {{"de", "fr", "id", "vi", "el", "ur"}, 1}},
      {"save_number_warning", {other_languages_but({}), 3}},
      {"support_title", {other_languages_but({"ar"}), 1}},
      {"update_install_note", {other_languages_but({"ar", "hi", "th", "ur"}), 2}},
  };
  return rules;
}

TEST(TextContract, OtherLanguagesBreakWhereTheirLayoutsExpect) {
  for (std::size_t i = kChinese + 1; i < kLanguageCount; ++i) {
    const KeyTable& table = tables().main[i];
    const auto code = language_rows()[i].code;
    for (const auto& e : table.entries) {
      const auto breaks = static_cast<std::size_t>(std::count(e.text.begin(), e.text.end(), '\n'));
      const auto rule = other_language_breaks().find(e.key);
      const bool listed = rule != other_language_breaks().end() && rule->second.languages.contains(code);
      EXPECT_EQ(breaks > 0, listed) << code << " " << e.key;
      if (listed) {
        EXPECT_LE(breaks, rule->second.most) << code << " " << e.key;
      }
    }
  }
  EXPECT_EQ(other_language_breaks().at("billing_confirm_title").languages.size(), 14u);
  EXPECT_EQ(other_language_breaks().at("support_title").languages.size(), 18u);
}

std::string without_whitespace(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

TEST(TextContract, LinesTextsAreTheMainWordsReBroken) {
  for (std::size_t i = 0; i < kLinesLanguageCount; ++i) {
    for (const auto& e : tables().lines[i].entries) {
      const auto main = tables().main[i].find(e.key);
      ASSERT_TRUE(main) << language_rows()[i].code << " " << e.key;
      EXPECT_EQ(without_whitespace(e.text), without_whitespace(*main))
          << language_rows()[i].code << " " << e.key;
    }
  }
}

std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> found;
  for (std::string_view p : {"{who}", "%@", "{1}", "{2}"}) {
    for (auto at = text.find(p); at != std::string_view::npos; at = text.find(p, at + 1)) {
      found.insert(std::string(p));
    }
  }
  return found;
}

TEST(TextContract, TextsHoldTheEnglishPlaceholders) {
  for (const auto& t : all_texts()) {
    const auto own = placeholders(t.entry.text);
    const auto theirs = placeholders(english(t.set, t.entry.key));
    EXPECT_EQ(std::set<std::string>(own.begin(), own.end()),
              std::set<std::string>(theirs.begin(), theirs.end()))
        << t.code << " " << t.set << " " << t.entry.key;
    // Braces and "%" only as placeholders: a half-typed one would show to the user.
    std::string rest(t.entry.text);
    for (std::string_view p : {"{who}", "%@", "{1}", "{2}"}) {
      for (auto at = rest.find(p); at != std::string::npos; at = rest.find(p)) {
        rest.erase(at, p.size());
      }
    }
    EXPECT_EQ(rest.find_first_of("{}%"), std::string::npos)
        << t.code << " " << t.entry.key << ": " << t.entry.text;
  }
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    if (const auto text = tables().main[i].find("routing_country_all")) {
      EXPECT_EQ(placeholders(*text).count("%@"), 1u) << language_rows()[i].code;
    }
  }
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// Every "{who}" is replaced, so the counts only matter as a check that no sentence
// lost its subject; the warning texts name the blocking program this often.
TEST(TextContract, WarningsNameTheProgramAsOftenAsTheirSentencesNeed) {
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const KeyTable& table = tables().main[i];
    const auto code = language_rows()[i].code;
    if (table.entries.empty()) {
      continue;
    }
    const std::size_t killswitch = (i <= kChinese || code == "uk") ? 3 : 4;
    const std::pair<std::string_view, std::size_t> counts[] = {
        {"warn_firewall", 2},       {"warn_other_vpn", 2},        {"warn_killswitch", killswitch},
        {"warn_firewall_short", 1}, {"warn_killswitch_short", 1}, {"warn_other_vpn_short", 1},
        {"warn_zapret", 1},         {"warn_zapret_short", 1},
    };
    for (auto [key, expected] : counts) {
      EXPECT_EQ(count_of(table.find(key).value_or(""), "{who}"), expected) << code << " " << key;
    }
    for (std::string_view key : {"welcome_title_2", "routing_where_work", "warn_firewall",
                                 "warn_firewall_short", "warn_foreign_proxy"}) {
      EXPECT_NE(table.find(key).value_or("").find("Kuvo"), std::string_view::npos) << code << " " << key;
    }
    // The routing sentence names the product in its lead-in, Russian in its end.
    const auto routing_key = code == "ru" ? "routing_ctx_post" : "routing_ctx_pre";
    EXPECT_NE(table.find(routing_key).value_or("").find("Kuvo"), std::string_view::npos) << code;
    for (std::string_view key : {"warn_firewall", "warn_firewall_short"}) {
      EXPECT_NE(table.find(key).value_or("").find("kuvoengine.exe"), std::string_view::npos)
          << code << " " << key;
    }
  }
}

// An empty text is a real translation, used only where a language's routing sentence
// ends with its middle word.
TEST(TextContract, OnlyTheRoutingSentenceEndMayBeEmpty) {
  const std::set<std::string_view> empty_end = {"zh", "de", "es", "fr", "it", "pt", "nl", "pl", "uk",
                                                "id", "vi", "ar", "hi", "el", "sv", "th", "ur"};
  for (const auto& t : all_texts()) {
    if (t.set == "main" && t.entry.key == "routing_ctx_post") {
      EXPECT_EQ(t.entry.text.empty(), empty_end.contains(t.code)) << t.code;
    } else {
      EXPECT_FALSE(t.entry.text.empty()) << t.code << " " << t.set << " " << t.entry.key;
    }
  }
}

TEST(TextContract, ConnectionWordsAreTheTrayWords) {
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const KeyTable& table = tables().main[i];
    if (table.entries.empty()) {
      continue;
    }
    const TrayTexts& tray = tray_texts(static_cast<LanguageIndex>(i));
    const auto code = language_rows()[i].code;
    EXPECT_EQ(table.find("connect"), tray.connect_item) << code;
    EXPECT_EQ(table.find("disconnect"), tray.disconnect_item) << code;
    EXPECT_EQ(table.find("connected"), tray.connected_tip) << code;
    EXPECT_EQ(table.find("disconnected"), tray.disconnected_tip) << code;
  }
}

TEST(TextContract, NoDirectionControlsAndWordMarksOnlyInThai) {
  // U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, as UTF-8.
  const std::vector<std::string_view> controls = {"\u061c", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c",
                                                  "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"};
  for (const auto& t : all_texts()) {
    for (auto control : controls) {
      EXPECT_EQ(t.entry.text.find(control), std::string_view::npos) << t.code << " " << t.entry.key;
    }
    if (t.code != "th") {
      EXPECT_EQ(t.entry.text.find("\u200b"), std::string_view::npos) << t.code << " " << t.entry.key;
    }
  }
}

TEST(TextContract, LanguageNamesAreTheSameEverywhere) {
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const KeyTable& table = tables().main[i];
    for (auto [key, name] :
         {std::pair{"lang_russian", "Русский"}, {"lang_english", "English"}, {"lang_chinese", "中文"}}) {
      if (const auto text = table.find(key)) {
        EXPECT_EQ(*text, name) << language_rows()[i].code;
      }
    }
  }
}

TEST(TextContract, AtMostSixteenMainKeysShareALength) {
  std::map<std::size_t, int> by_length;
  for (auto key : tables().main_keys) {
    ++by_length[key.size()];
  }
  for (auto [length, count] : by_length) {
    EXPECT_LE(count, 16) << "keys of length " << length;
  }
}

// The routing sentence and other compositions add their own blanks.
TEST(TextContract, NoTextStartsOrEndsWithABlank) {
  for (const auto& t : all_texts()) {
    const std::string_view text = t.entry.text;
    if (text.empty()) {
      continue;
    }
    EXPECT_EQ(std::string_view(" \t\n").find(text.front()), std::string_view::npos)
        << t.code << " " << t.entry.key;
    EXPECT_EQ(std::string_view(" \t\n").find(text.back()), std::string_view::npos)
        << t.code << " " << t.entry.key;
  }
}

TEST(TextContract, NoTextIsItsKey) {
  for (const auto& t : all_texts()) {
    // The unit after a ping value is written "ms" in English.
    if (t.code == "en" && t.entry.key == "ms") {
      continue;
    }
    EXPECT_NE(t.entry.text, t.entry.key) << t.code << " " << t.set;
  }
}

// Where a language writes a text exactly as English does, its list names the key
// (the reason beside it). The three language names are the same everywhere.
const std::map<std::string_view, KeySet> kSameAsEnglish = {
    {"ru", {}},
    {"zh", {}},
    // German: China is the country's German name; Apps, Routing and Website are the
    // loan words German interfaces use.
    {"de", {"china", "routing_country_cn", "routing_tab_apps", "routing_rules", "website"}},
    // Spanish: China is the country's Spanish name, No the Spanish word.
    {"es", {"china", "routing_country_cn", "no"}},
    // French: Sites is the French word for the sites tab.
    {"fr", {"routing_tab_sites"}},
    // Italian: No and Russia are the Italian words; Home and Privacy the loan words
    // Italian interfaces use.
    {"it", {"no", "russia", "nav_home", "privacy_policy"}},
    // Portuguese: China is the country's Portuguese name; Sites the Portuguese word.
    {"pt", {"china", "routing_country_cn", "routing_tab_sites"}},
    // Dutch: China is the country's Dutch name; Website, Apps and Privacy the loan
    // words Dutch writes as English does.
    {"nl", {"china", "routing_country_cn", "website", "routing_tab_apps", "privacy_policy"}},
};

TEST(TextContract, TextsEqualToEnglishOnlyWhereAllowed) {
  for (const auto& t : all_texts()) {
    if (t.code == "en" || t.set == "lines") {
      continue;
    }
    if (t.entry.text == english(t.set, t.entry.key)) {
      const auto allowed = kSameAsEnglish.find(t.code);
      const bool listed = allowed != kSameAsEnglish.end() && allowed->second.contains(t.entry.key);
      EXPECT_TRUE(listed || t.entry.key.starts_with("lang_")) << t.code << " " << t.set << " " << t.entry.key;
    }
  }
}

}  // namespace
}  // namespace kuvo::i18n
