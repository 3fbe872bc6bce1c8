/*
 * Checks how the server list becomes rows on the screen. Small functions choose the name, glyph,
 * ping and usage text, and server_rows combines them into grouped rows. The tests also cover the
 * two decisions made when a new list arrives: whether it differs from the stored one and which
 * entry stays selected. The functions are called directly with hand-made entries, so no window or
 * loop is needed.
 */
#include <gtest/gtest.h>

#include "src/core/locations/location_rows.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using kuvo::i18n::language_index;
using kuvo::i18n::translate;

// The city is the same for every entry, so a match by place depends on the name unless a test
// changes the city.
CountryDto entry(std::int64_t id, std::string name, bool premium = false) {
  CountryDto dto;
  dto.country.id = id;
  dto.country.name = std::move(name);
  dto.country.city = "city";
  dto.country.is_premium = premium;
  return dto;
}

TEST(LocationRows, LocalisedNames) {
  Country c;
  c.name = "Германия";
  c.name_en = "Germany";
  c.name_zh = "德国";
  // A translation of blanks alone counts as missing, so ja falls back to English. One with other
  // text is used as it stands, including the leading space of the German name.
  c.translations = CountryTranslations{{"ja", {{"name", "  "}}}, {"de", {{"name", " Deutschland"}}}};
  const struct {
    const char* code;
    const char* name;
  } cases[] = {
      {"ru", "Германия"}, {"en", "Germany"},      {"zh", "德国"},
      {"ja", "Germany"},  {"de", " Deutschland"}, {"fr", "Germany"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    EXPECT_EQ(localised_name(c, language_index(k.code)), k.name);
  }
  // Without an English name the last resort is the plain name.
  c.name_en.clear();
  EXPECT_EQ(localised_name(c, language_index("ja")), "Германия");
  c.name_en = "Germany";
  // An empty Chinese name falls back to English, not to the plain name.
  c.name_zh.clear();
  EXPECT_EQ(localised_name(c, language_index("zh")), "Germany");
}

TEST(LocationRows, IconGlyphs) {
  // A non-blank icon is used as it is. Otherwise the first letter of the trimmed name is
  // upper-cased, which turns ß into two letters, and a blank name gives a question mark. A globe
  // must be the whole glyph, apart from a trailing variation selector: with an "a" after it, it no
  // longer counts.
  const struct {
    const char* icon;
    const char* name;
    const char* glyph;
    bool globe;
  } cases[] = {
      {"\U0001F30D", "x", "\U0001F30D", true},
      {"\U0001F30D\uFE0F", "x", "\U0001F30D\uFE0F", true},
      {"\U0001F310", "x", "\U0001F310", true},
      {"\U0001F30Da", "x", "\U0001F30Da", false},
      {"\U0001F1E9\U0001F1EA", "x", "\U0001F1E9\U0001F1EA", false},
      {"", "ötztal", "Ö", false},
      {" ", "  straße", "S", false},
      {"", "ßtadt", "SS", false},
      {"", "  ", "?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glyph);
    Country country;
    country.icon = c.icon;
    const std::string glyph = icon_glyph(country, c.name);
    EXPECT_EQ(glyph, c.glyph);
    EXPECT_EQ(is_globe_glyph(glyph), c.globe);
  }
}

TEST(LocationRows, PingLevels) {
  const auto en = language_index("en");
  const std::string ms(translate(en, "ms"));
  // Level 1 ends at 149 and level 2 is reached at 150. A negative value is a failed ping and shows
  // a dash, while 0 is a real time. The last key has 5 in its low 32 bits, so a lookup by a
  // shortened id would wrongly find it for entry 5.
  const PingResults pings{{1, 149}, {2, 150}, {3, -1}, {4, 0}, {0x1'0000'0005, 20}};
  EXPECT_EQ(ping_shown(pings, 1, en), (PingShown{"149 " + ms, 1}));
  EXPECT_EQ(ping_shown(pings, 2, en), (PingShown{"150 " + ms, 2}));
  EXPECT_EQ(ping_shown(pings, 3, en), (PingShown{"\u2014", 3}));
  EXPECT_EQ(ping_shown(pings, 4, en), (PingShown{"0 " + ms, 1}));
  EXPECT_EQ(ping_shown(pings, 5, en), PingShown{}) << "looked up by the whole id";
}

TEST(LocationRows, UsageTexts) {
  // The used amount is divided by 1024 and shown with at most one decimal: 1536 / 1024 = 1.5,
  // while 10291 / 1024 is about 10.05 and shows as 10, since a zero decimal is dropped. The
  // separator follows the language, a negative amount counts as 0, and a limit of 0 gives no text.
  const struct {
    std::int64_t used;
    std::int64_t limit;
    const char* code;
    const char* text;
  } cases[] = {
      {1536, 50, "en", "1.5/50"}, {1536, 50, "de", "1,5/50"}, {1536, 50, "ja", "1.5/50"},
      {20480, 50, "en", "20/50"}, {10291, 50, "de", "10/50"}, {1024, 50, "de", "1/50"},
      {0, 50, "en", "0/50"},      {-7, 50, "en", "0/50"},     {1536, 0, "en", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.used << " " << c.limit << " " << c.code);
    EXPECT_EQ(usage_text(c.used, c.limit, language_index(c.code)), c.text);
  }
}

TEST(LocationRows, ListsEqualApartFromChineseNames) {
  const std::vector<CountryDto> stored{entry(1, "a"), entry(2, "b")};
  // Differences in the Chinese name and city alone do not make a list new; a changed translation
  // does.
  auto zh = stored;
  zh[0].country.name_zh = "甲";
  zh[1].country.city_zh = "乙";
  EXPECT_TRUE(same_locations(stored, zh));
  auto translated = stored;
  translated[0].country.translations = CountryTranslations{{"de", {{"name", "A"}}}};
  auto ad_free = stored;
  ad_free[1].youtube_ad_free = true;
  auto explicit_false = stored;
  explicit_false[1].youtube_ad_free = false;
  auto shorter = stored;
  shorter.pop_back();
  EXPECT_FALSE(same_locations(stored, translated));
  EXPECT_FALSE(same_locations(stored, ad_free));
  EXPECT_TRUE(same_locations(stored, explicit_false)) << "absent counts as false";
  EXPECT_FALSE(same_locations(stored, shorter));
}

TEST(LocationRows, SelectionKeptByIdThenByPlaceElseFirstRegular) {
  const std::vector<CountryDto> list{entry(10, "premium", true), entry(11, "a"), entry(12, "b")};
  // The choices are tried in order: the same id, the same name and city, the first entry that is
  // not premium, then the first entry at all. Each step below removes one match to reach the next.
  // An empty list gives no index.
  Country selected = entry(12, "b").country;
  EXPECT_EQ(entry_to_select(list, selected), 2u);
  selected.id = 99;
  EXPECT_EQ(entry_to_select(list, selected), 2u) << "same name and city";
  selected.city = "elsewhere";
  EXPECT_EQ(entry_to_select(list, selected), 1u) << "first regular";
  EXPECT_EQ(entry_to_select(list, std::nullopt), 1u);
  EXPECT_EQ(entry_to_select({entry(10, "p", true)}, std::nullopt), 0u);
  EXPECT_EQ(entry_to_select({}, selected), std::nullopt);
}

TEST(LocationRows, RowsGroupRegularThenPremium) {
  // The groups are interleaved on purpose, so the result shows that rows are regrouped and not
  // just copied.
  std::vector<CountryDto> list{entry(1, "p1", true), entry(2, "r1"), entry(3, "p2", true), entry(4, "r2")};
  list[2].youtube_ad_free = true;
  list[0].country.icon_url = "https://flags.test/p1.png";
  const auto en = language_index("en");
  const PingResults pings{{2, 40}};
  // An empty answer means that there is no picture, and the row then has has_flag false.
  const RowContext context{.language = en, .pings = &pings, .flag_for = [](const std::string& url) {
                             return url == "https://flags.test/p1.png" ? std::string("image://flags/1") : "";
                           }};
  const auto rows = server_rows(list, context, group_titles(en), 1536, 50);
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<int> ids{rows[0].id, rows[1].id, rows[2].id, rows[3].id};
  // Within a group the list's order is kept: 2 before 4, then 1 before 3.
  EXPECT_EQ(ids, (std::vector<int>{2, 4, 1, 3}));
  EXPECT_EQ(rows[0].group_title.toStdString(), translate(en, "regular_servers"));
  // Just the first row of a group carries the title; the view can draw a heading wherever one is
  // set.
  EXPECT_TRUE(rows[1].group_title.isEmpty());
  EXPECT_EQ(rows[2].group_title.toStdString(), translate(en, "premium_servers"));
  EXPECT_TRUE(rows[3].group_title.isEmpty());
  // The regular row gets no usage text although an amount and a limit were passed; the premium row
  // shows 1536 / 1024 = 1.5 of 50.
  EXPECT_EQ(rows[0].usage_text, "");
  EXPECT_EQ(rows[2].usage_text, "1.5/50");
  EXPECT_TRUE(rows[3].youtube_ad_free);
  EXPECT_FALSE(rows[0].youtube_ad_free);
  EXPECT_EQ(rows[0].ping_level, 1);
  EXPECT_TRUE(rows[2].has_flag);
  EXPECT_EQ(rows[2].flag, "image://flags/1");
  EXPECT_FALSE(rows[3].has_flag);
  EXPECT_TRUE(server_rows({}, context, group_titles(en), 0, 0).empty());
}

TEST(LocationRows, EqualGroupTitlesAreMerged) {
  const std::vector<CountryDto> both{entry(1, "r"), entry(2, "p", true), entry(3, "q", true)};
  // Two headings with the same text would read as a repeat, so the premium group continues under
  // the first one. The empty context has no pings and no flag lookup, and the rows are still
  // built.
  const auto merged = server_rows(both, {}, {"Servers", "Servers"}, 0, 0);
  EXPECT_EQ(merged[0].group_title, "Servers");
  EXPECT_TRUE(merged[1].group_title.isEmpty());
  EXPECT_TRUE(merged[2].group_title.isEmpty());
  // Premium entries alone keep their title, also when it reads as the regular one.
  const auto alone = server_rows({entry(2, "p", true)}, {}, {"Servers", "Servers"}, 0, 0);
  EXPECT_EQ(alone[0].group_title, "Servers");
}

}  // namespace
}  // namespace kuvo_client
