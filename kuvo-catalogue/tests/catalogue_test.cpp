/*
 * Checks the built-in catalogue and the parser behind it. The first tests walk
 * services_catalogue() and pin its contents, the uniqueness of its names and the form of its
 * domains and address ranges; the later ones try find_service on typed names and parse_catalogue
 * on small documents written inline. Adding or removing a built-in service or domain therefore
 * needs a matching change in the expected table and the totals here.
 */
#include "kuvo-catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <charconv>
#include <set>
#include <string>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/unicode_case.h"

namespace kuvo_catalogue {
namespace {

// Order matters as well as content: entry i is compared with row i, so a service inserted in the
// middle shifts the rows after it. For domains and ranges only the number is compared, while rule
// sets are compared item by item and in order.
TEST(Catalogue, HoldsTheFortyEightServicesInOrder) {
  const struct {
    const char* key;
    const char* title;
    std::size_t domains;
    std::size_t ranges;
    std::vector<std::string> rule_sets;
  } expected[] = {
      {"telegram", "Telegram", 6, 9, {"telegram"}},
      {"x", "X (Twitter)", 6, 0, {"x", "twitter"}},
      {"youtube", "YouTube", 5, 0, {"youtube", "google"}},
      {"instagram", "Instagram", 5, 0, {"instagram", "facebook"}},
      {"facebook", "Facebook", 5, 0, {"facebook"}},
      {"whatsapp", "WhatsApp", 3, 0, {"whatsapp", "facebook"}},
      {"discord", "Discord", 5, 0, {"discord"}},
      {"openai", "ChatGPT", 4, 0, {"openai"}},
      {"netflix", "Netflix", 5, 0, {"netflix"}},
      {"spotify", "Spotify", 3, 0, {"spotify"}},
      {"tiktok", "TikTok", 3, 0, {"tiktok"}},
      {"twitch", "Twitch", 3, 0, {"twitch"}},
      {"reddit", "Reddit", 4, 0, {"reddit"}},
      {"github", "GitHub", 4, 0, {"github"}},
      {"steam", "Steam", 4, 0, {"steam"}},
      {"signal", "Signal", 2, 0, {"signal"}},
      {"linkedin", "LinkedIn", 2, 0, {"linkedin"}},
      {"pinterest", "Pinterest", 2, 0, {"pinterest"}},
      {"binance", "Binance", 2, 0, {"binance"}},
      {"bybit", "Bybit", 3, 0, {"bybit"}},
      {"mexc", "MEXC", 3, 0, {}},
      {"okx", "OKX", 2, 0, {"okx"}},
      {"claude", "Claude", 4, 0, {"anthropic"}},
      {"gemini", "Gemini", 5, 0, {"google"}},
      {"perplexity", "Perplexity", 2, 0, {"perplexity"}},
      {"copilot", "Microsoft Copilot", 2, 0, {"bing", "microsoft"}},
      {"midjourney", "Midjourney", 1, 0, {}},
      {"notion", "Notion", 3, 0, {"notion"}},
      {"figma", "Figma", 2, 0, {"figma"}},
      {"slack", "Slack", 4, 0, {"slack"}},
      {"zoom", "Zoom", 2, 0, {"zoom"}},
      {"dropbox", "Dropbox", 3, 0, {"dropbox"}},
      {"roblox", "Roblox", 2, 0, {"roblox"}},
      {"epicgames", "Epic Games", 3, 0, {"epicgames"}},
      {"playstation", "PlayStation", 3, 0, {"playstation"}},
      {"xbox", "Xbox", 3, 0, {"xbox"}},
      {"vimeo", "Vimeo", 2, 0, {"vimeo"}},
      {"soundcloud", "SoundCloud", 2, 0, {"soundcloud"}},
      {"wikipedia", "Wikipedia", 3, 0, {"wikimedia"}},
      {"tradingview", "TradingView", 1, 0, {}},
      {"coinbase", "Coinbase", 2, 0, {}},
      {"duolingo", "Duolingo", 3, 0, {"duolingo"}},
      {"viber", "Viber", 2, 0, {"viber"}},
      {"skype", "Skype", 2, 0, {"microsoft"}},
      {"proton", "Proton", 4, 0, {}},
      {"minecraft", "Minecraft", 3, 0, {}},
      {"google", "Google", 5, 0, {"google"}},
      {"adult", "18+", 37, 3, {"category-porn", "pornhub", "xvideos"}},
  };
  const auto& catalogue = services_catalogue();
  // Stops the test when the lengths differ, since the loop indexes expected with the catalogue's
  // own positions.
  ASSERT_EQ(catalogue.size(), std::size(expected));
  std::size_t domains = 0;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& s = catalogue[i];
    const auto& e = expected[i];
    EXPECT_EQ(s.key, e.key) << i;
    EXPECT_EQ(s.title, e.title) << e.key;
    EXPECT_EQ(s.domains.size(), e.domains) << e.key;
    EXPECT_EQ(s.ip_cidrs.size(), e.ranges) << e.key;
    EXPECT_EQ(s.rule_sets, e.rule_sets) << e.key;
    domains += s.domains.size();
  }
  // The sum of the domains column: 149 for the first 47 rows and 37 for the last.
  EXPECT_EQ(domains, 186u);
  EXPECT_EQ(catalogue.back().aliases.size(), 10u + 14u) << "the adult entry: 10 words and 14 site names";
  EXPECT_EQ(&services_catalogue(), &catalogue) << "parsed once, then shared";
}

// One set holds the keys and aliases of the whole catalogue, because find_service returns the
// first entry that matches and a name held by two entries would hide the later one.
TEST(Catalogue, NamesAreUniqueLowerCaseAndDotless) {
  std::set<std::string> names;
  for (const auto& s : services_catalogue()) {
    EXPECT_TRUE(names.insert(s.key).second) << "repeated: " << s.key;
    for (const auto& alias : s.aliases) {
      EXPECT_TRUE(names.insert(alias).second) << "repeated: " << alias;
      // find_service lower-cases the typed text but folds only A-Z in the stored alias, so an
      // alias with a Cyrillic capital could not be found.
      EXPECT_EQ(kuvo_common::to_lower_unicode(alias), alias);
      // find_service turns away text with a '.' before it searches, so such an alias would be
      // unreachable.
      EXPECT_EQ(alias.find('.'), std::string::npos) << alias;
      EXPECT_FALSE(alias.empty()) << s.key;
    }
  }
}

// The data feeds routing rules: a suffix with a stray dot or capital, or a range
// whose address has host bits, would quietly match nothing or the wrong hosts.
TEST(Catalogue, DomainsAndRangesAreWellFormed) {
  // Shared by all services, so a domain listed under two of them fails just like one listed twice
  // in the same entry.
  std::set<std::string> domains;
  for (const auto& s : services_catalogue()) {
    for (const auto& d : s.domains) {
      EXPECT_TRUE(domains.insert(d).second) << "repeated: " << d;
      EXPECT_FALSE(d.empty() || d.front() == '.' || d.back() == '.') << d;
      EXPECT_NE(d.find('.'), std::string::npos) << d;
      for (const char c : d) {
        // Letters outside ASCII fail here, so an international domain has to be stored in its xn--
        // form.
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') << d;
      }
    }
    for (const auto& range : s.ip_cidrs) {
      const auto slash = range.find('/');
      ASSERT_NE(slash, std::string::npos) << range;
      const auto addr = kuvo_common::IpAddr::parse(range.substr(0, slash));
      ASSERT_TRUE(addr) << range;
      // std::from_chars leaves its target alone when it finds no number, so an empty or
      // non-numeric tail keeps 999 and fails the width check below.
      unsigned prefix = 999;
      const auto tail = std::string_view(range).substr(slash + 1);
      std::from_chars(tail.data(), tail.data() + tail.size(), prefix);
      const unsigned width = addr->size() * 8;
      ASSERT_LE(prefix, width) << range;
      for (unsigned bit = prefix; bit < width; ++bit) {
        EXPECT_EQ(addr->data()[bit / 8] & (0x80 >> (bit % 8)), 0) << range << " has host bits set";
      }
    }
  }
}

TEST(Catalogue, FindsServicesByKeyOrAlias) {
  const struct {
    const char* text;
    const char* key;  // nullptr: no match
  } cases[] = {
      {" TELEGRAM ", "telegram"},
      {"\u00A0Telegram\t", "telegram"},  // Unicode white space trimmed too
      {"ТЕЛЕГРАМ", "telegram"},          // a Cyrillic alias in capitals
      {"tg", "telegram"},
      {"Twitter", "x"},
      {"ИКС", "x"},
      {"18 Плюс", "adult"},
      {"Для Взрослых", "adult"},
      {"PornHub", "adult"},
      {"telegram.org", nullptr},  // a domain, even a service's own
      {"t.me", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"X (Twitter)", nullptr},  // titles are not searched
      {"ChatGPT", "openai"},     // ... but this one is also an alias
      {"Microsoft Copilot", nullptr},
      {"telegra", nullptr},
  };
  for (const auto& c : cases) {
    const Service* found = find_service(c.text);
    if (c.key == nullptr) {
      // The message is built only when the check fails, and found is then not null, so its key can
      // be read.
      EXPECT_EQ(found, nullptr) << c.text << " found " << found->key;
    } else {
      // An assertion rather than an expectation, because the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << c.text;
      EXPECT_EQ(found->key, c.key) << c.text;
    }
  }
}

// Unknown members are passed over both at the root and inside an entry, here version, extra and
// colour. The second entry has only the required key.
TEST(Catalogue, ReadsEntriesAndIgnoresUnknownMembers) {
  const auto parsed = parse_catalogue(R"({"version":1,"extra":[1,2],"services":[
      {"key":"a","title":"A","aliases":["аа"],"domains":["a.example"],"ip_cidrs":["192.0.2.0/24"],
       "rule_sets":["a"],"colour":"red"},
      {"key":"b"}]})");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], (Service{"a", "A", {"аа"}, {"a.example"}, {"192.0.2.0/24"}, {"a"}}));
  EXPECT_EQ(parsed[1], (Service{"b", "", {}, {}, {}, {}})) << "missing members are empty";
}

// Each case must give an empty list, even where a good entry comes first: in the first one, entry
// a has already been read when the entry without a key discards it.
TEST(Catalogue, BrokenDocumentsGiveTheEmptyCatalogue) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"missing key", R"({"services":[{"key":"a"},{"title":"B"}]})"},
      {"missing services", R"({"version":1})"},
      {"member twice in an entry", R"({"services":[{"key":"a","domains":[],"domains":["a.example"]}]})"},
      {"member twice in the root", R"({"services":[{"key":"a"}],"services":[{"key":"b"}]})"},
      {"text after the root", R"({"services":[{"key":"a"}]} x)"},
      {"second root", R"({"services":[{"key":"a"}]}{})"},
      {"key of the wrong type", R"({"services":[{"key":1}]})"},
      {"list item of the wrong type", R"({"services":[{"key":"a","aliases":["b",2]}]})"},
      {"list of the wrong type", R"({"services":[{"key":"a","rule_sets":"a"}]})"},
      {"null title", R"({"services":[{"key":"a","title":null}]})"},
      {"entry not an object", R"({"services":["a"]})"},
      {"services not a list", R"({"services":{"key":"a"}})"},
      {"root not an object", R"([{"key":"a"}])"},
      {"cut short", R"({"services":[{"key":"a"})"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_TRUE(parse_catalogue(c.text).empty()) << c.what;
}

}  // namespace
}  // namespace kuvo_catalogue
