/*
 * Checks the functions that turn typed text and stored routing rules into one another and into
 * words for the screen. Most tests walk a table of inputs and expected results, so a new rule is
 * covered by adding a row. The typed side covers country names, addresses, domains, suggestions
 * and catalogue names; the shown side covers rule labels and rule counts. Stored rules keep forms
 * such as "country:kg", "preset:all_ru" or a punycode domain, and the labels turn these back into
 * readable text.
 */
#include "src/core/routing/site_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kuvo-catalogue/catalogue.h"
#include "src/core/routing/country_names.h"
#include "src/core/routing/rule_count_text.h"
#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using Code = std::optional<std::string_view>;
// Converts to Code, so one table column can hold both a country code and "no match".
constexpr auto none = std::nullopt;

// The unknown language "xx" gets the English name, while the unknown country "zz" gets an empty
// string and not its code.
TEST(SiteNames, CountryNamesFallBackToEnglishThenNothing) {
  EXPECT_EQ(country_name("kg", "ru"), "Киргизия");
  EXPECT_EQ(country_name("tr", "vi"), "Thổ Nhĩ Kỳ");
  EXPECT_EQ(country_name("ir", "ur"), "ایران");
  EXPECT_EQ(country_name("ua", "xx"), "Ukraine");
  EXPECT_EQ(country_name("zz", "en"), "");
  // Every site country and Russia has a name in each of the 22 languages.
  for (kuvo::i18n::LanguageIndex i = 0; i < 22; ++i) {
    const auto language = kuvo::i18n::language_code(i);
    EXPECT_NE(country_name("ru", language), "") << language;
    for (const auto country : kSiteCountries) {
      const auto name = country_name(country, language);
      EXPECT_NE(name, "") << country << " " << language;
    }
  }
}

// Names are tried in more than the interface language: "рф" matches under "en", yet the German
// "Kasachstan" matches only under "de". A digit or punctuation mark after "ru" stops the match, so
// the start of a domain or an address is not taken for Russia.
TEST(SiteNames, MatchCountry) {
  const struct {
    const char* text;
    const char* language;
    Code country;
  } cases[] = {
      {"Россия", "en", "ru"},     {"рф", "en", "ru"},         {"Ru", "en", "ru"},  // a prefix of "Russia"
      {"Ки", "ru", "cn"},        // "Китай" comes before "Киргизия"
      {"Киргизия", "ru", "kg"},  // an exact name wins over the earlier prefix
      {"Kyrgyzstan", "ru", "kg"}, {"кыргызстан", "ru", "kg"}, {"КЫРГЫЗСТАН", "en", "kg"},
      {"белоруссия", "en", "by"}, {"Беларусь", "en", "by"},   {"Türkiye", "ru", "tr"},
      {"  china ", "de", "cn"},   {"Kasachstan", "de", "kz"},  // the interface language's name
      {"Kasachstan", "en", none}, {"Бёларусь", "en", "by"},    // yo is matched as ie, in either case
      {"ТУРЁЧЧИНА", "uk", "tr"},  {"Алёшино", "ru", none},    {"ё", "ru", none},
      {"К", "ru", none},  // one letter never matches
      {"ru1", "en", none},        {"ru.", "en", none},        {"ru/", "en", none},
      {"ru:", "en", none},        {"", "en", none},           {"nowhere", "en", none},
  };
  for (const auto& c : cases) EXPECT_EQ(match_country(c.text, c.language), c.country) << c.text;
  // Yo and ie are one letter for matching, in either case.
  EXPECT_EQ(normalize_country_name(" ЁлкА "), "елка");
}

TEST(SiteNames, AddressRules) {
  const struct {
    const char* text;
    bool address;
  } cases[] = {
      {"10.0.0.0/8", true}, {" 192.168.1.1 ", true}, {"2001:DB8::1/64", true},
      {"::1", true},        {"10.0.0.0/999", true},  // the length is not checked
      {"10.0.0.0/", false}, {"10.0.0.0/8/8", false}, {"10.0.0.0/8a", false},
      {"10.0.0", false},    {"example.com", false},  {"", false},
      {"   ", false},       {"/8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_address_rule(c.text), c.address) << c.text;
}

// Stored rules are compared exactly, in lower case and without prefix matching. Russia is not
// among them, because it is offered as the preset.
TEST(SiteNames, KnownCountryRules) {
  EXPECT_EQ(known_country_rule("country:kg"), Code("kg"));
  EXPECT_EQ(known_country_rule("country:ir"), Code("ir"));
  EXPECT_EQ(known_country_rule("country:ru"), none);
  EXPECT_EQ(known_country_rule("country:KG"), none);
  EXPECT_EQ(known_country_rule("Country:kg"), none);
  EXPECT_EQ(known_country_rule("country:kgz"), none);
  EXPECT_EQ(known_country_rule("country:"), none);
}

TEST(SiteNames, TypedDomainsBecomeTheHostAlone) {
  const struct {
    const char* typed;
    const char* entry;
  } cases[] = {
      {"HTTPS://User@WWW.Example.COM:8080/p?q#f", "example.com"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"www.Пример.РФ/путь", "xn--e1afmkfd.xn--p1ai"},
      {"Пример", "пример"},  // no dot: stored lower-cased as typed
      {"mail.пример.com", "mail.xn--e1afmkfd.com"},
      {"a@b@host.org", "host.org"},
      {"..example.com.", "example.com"},
      {"www.www.example.com", "www.example.com"},  // "www." dropped once
      {"www.", ""},
      {"https://", ""},
      {"host.org?x=a/b", "host.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(site_domain_entry(c.typed), c.entry) << c.typed;
}

// The billing country counts only while the input is blank, and only for "ru". Typed text decides
// alone, so "xyz" does not fall back to billing, and a country whose rule is already in the list
// is not suggested again.
TEST(SiteNames, SuggestedCountry) {
  const std::vector<std::string> none_yet;
  const std::vector<std::string> with_preset = {"a.com", "preset:all_ru"};
  const std::vector<std::string> with_kz = {"country:kz"};
  const struct {
    const char* input;
    const char* billing;
    const std::vector<std::string>* list;
    Code country;
  } cases[] = {
      {"", "ru", &none_yet, "ru"},  // the all-Russian preset is offered
      {"  ", "ru", &none_yet, "ru"},        {"", "ru", &with_preset, none},  // not once it is there
      {"", "cn", &none_yet, none},          {"", "", &none_yet, none},
      {"xyz", "ru", &none_yet, none},  // typed text that names nothing
      {"Россия", "cn", &none_yet, "ru"},    {"Россия", "ru", &with_preset, none},
      {"Казахстан", "ru", &none_yet, "kz"}, {"Казахстан", "ru", &with_kz, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(suggest_country(c.input, "ru", c.billing, *c.list), c.country) << c.input << " " << c.billing;
}

TEST(SiteNames, RuleLabels) {
  using kuvo::i18n::translate;
  const auto ru = kuvo::i18n::kRussian;
  const auto de = kuvo::i18n::language_index("de");
  EXPECT_EQ(site_rule_label("preset:all_ru", ru), translate(ru, "routing_preset_all_ru"));
  // The expected label is built from the same translated template. If a translation lost its "%@",
  // find would return npos and replace would throw, which fails the test.
  std::string kg(translate(de, "routing_country_all"));
  kg.replace(kg.find("%@"), 2, "Kirgisistan");
  EXPECT_EQ(site_rule_label("country:kg", de), kg);
  std::string cn(translate(ru, "routing_country_all"));
  cn.replace(cn.find("%@"), 2, translate(ru, "routing_country_cn"));
  EXPECT_EQ(site_rule_label("country:cn", ru), cn);
  EXPECT_EQ(site_rule_label("xn--e1afmkfd.xn--p1ai", ru), "пример.рф");
  EXPECT_EQ(site_rule_label("mail.xn--e1afmkfd.com", ru), "mail.пример.com");
  EXPECT_EQ(site_rule_label("xn--zz!.com", ru), "xn--zz!.com");  // an invalid label as stored
  EXPECT_EQ(site_rule_label("example.com", ru), "example.com");
  // Not a known country rule, so it is shown as stored.
  EXPECT_EQ(site_rule_label("country:ru", ru), "country:ru");
  // A catalogue entry by its title (its key when the title is empty).
  const auto& catalogue = kuvo_catalogue::services_catalogue();
  // front() on an empty vector is undefined, so the test has to stop here.
  ASSERT_FALSE(catalogue.empty());
  const auto& service = catalogue.front();
  EXPECT_EQ(site_rule_label(service.key, ru), service.title.empty() ? service.key : service.title);
}

TEST(SiteNames, CatalogueNamesNeverDotted) {
  const auto& service = kuvo_catalogue::services_catalogue().front();
  // Compares addresses: the lookup returns a pointer to the catalogue's own entry, not to a copy.
  EXPECT_EQ(find_catalogue_service(service.key), &service);
  EXPECT_EQ(find_catalogue_service(" " + service.key + " "), &service);
  EXPECT_EQ(find_catalogue_service(service.key + ".com"), nullptr);
  if (!service.aliases.empty()) {
    EXPECT_EQ(find_catalogue_service(service.aliases.front()), &service);
  }
}

// Russian picks its form by the last digits: 21 takes the singular and 23 the form for a few, but
// 12 and 111 fall in 11 to 14 and take the plural. The number's place also depends on the
// language, as the Korean row shows, and an unknown language counts in English.
TEST(RuleCountText, PluralsByLanguage) {
  const struct {
    const char* language;
    std::size_t count;
    const char* text;
  } cases[] = {
      {"ru", 21, "21 правило"}, {"ru", 12, "12 правил"}, {"ru", 23, "23 правила"}, {"ru", 111, "111 правил"},
      {"ru", 0, "0 правил"},    {"de", 1, "1 Regel"},    {"de", 0, "0 Regeln"},    {"zh", 1, "1 条规则"},
      {"ar", 1, "قاعدة 1"},     {"ar", 5, "5 قاعدة"},    {"ko", 3, "규칙 3개"},    {"en", 1, "1 rule"},
      {"en", 2, "2 rules"},     {"xx", 1, "1 rule"},     {"uk", 1, "1 правило"},   {"uk", 22, "22 правил"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rule_count_text(c.language, c.count), c.text) << c.language << c.count;
}

}  // namespace
}  // namespace kuvo_client
