/*
 * Turns the received locations into the rows that the window lists, and picks the entry that stays
 * selected. Names and cities share one language fallback, while glyph, ping and usage texts are
 * worked out from plain values. build_server_item joins these into one row, and server_rows calls
 * it for the regular entries first and then for the premium ones. No state is kept between calls:
 * pings and flags come in through RowContext, and either may be absent.
 */
#include "src/core/locations/location_rows.h"

#include <fmt/format.h>

#include <QString>
#include <algorithm>

#include "src/core/app/qt_text.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using kuvo::i18n::LanguageIndex;

// Judged by Qt's trimming, so Unicode spaces such as the no-break space count as blank too.
bool blank(std::string_view text) { return qt_text(text).trimmed().isEmpty(); }

// The translation's field when it is not blank, as stored.
std::optional<std::string> translated_field(const Country& country, LanguageIndex language,
                                            const char* field) {
  if (!country.translations) return std::nullopt;
  const auto lang = country.translations->find(std::string(kuvo::i18n::language_code(language)));
  if (lang == country.translations->end()) return std::nullopt;
  const auto text = lang->second.find(field);
  if (text == lang->second.end() || blank(text->second)) return std::nullopt;
  return text->second;
}

// A translation that is not blank wins. Without one, Russian takes the country's own text, Chinese
// the zh text when there is one, and other languages the English text, or the own text when that
// is empty. German with own "Германия" and English "Germany" therefore shows "Germany".
std::string localised(const Country& country, LanguageIndex language, const char* field,
                      const std::string& own, const std::string& zh, const std::string& en) {
  if (auto text = translated_field(country, language, field)) return *text;
  if (kuvo::i18n::language_code(language) == "ru") return own;
  if (language == kuvo::i18n::kChinese && !zh.empty()) return zh;
  return en.empty() ? own : en;
}

// A language outside the list gets a comma, so 1.5 reads "1,5" there; that includes a code nobody
// has added yet.
bool decimal_comma(std::string_view code) {
  static constexpr std::string_view kPointLanguages[] = {"en", "zh", "ja", "ko", "hi", "th"};
  return std::ranges::find(kPointLanguages, code) == std::end(kPointLanguages);
}

// A missing ad-free flag equals false, so a server that begins to send false does not count as a
// change.
bool same_shown(const CountryDto& a, const CountryDto& b) {
  const Country& x = a.country;
  const Country& y = b.country;
  return x.id == y.id && x.name == y.name && x.city == y.city && x.icon == y.icon &&
         x.icon_url == y.icon_url && x.is_premium == y.is_premium && x.name_en == y.name_en &&
         x.city_en == y.city_en && x.translations == y.translations &&
         a.youtube_ad_free.value_or(false) == b.youtube_ad_free.value_or(false);
}

}  // namespace

std::string localised_name(const Country& country, LanguageIndex language) {
  return localised(country, language, "name", country.name, country.name_zh, country.name_en);
}

std::string localised_city(const Country& country, LanguageIndex language) {
  return localised(country, language, "city", country.city, country.city_zh, country.city_en);
}

std::string icon_glyph(const Country& country, std::string_view name) {
  if (!blank(country.icon)) return country.icon;
  const QString trimmed = qt_text(name).trimmed();
  if (trimmed.isEmpty()) return "?";
  // A first character outside the basic plane takes two UTF-16 units, and cutting after one would
  // leave half a surrogate pair. "berlin" gives "B".
  const qsizetype length = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
  return trimmed.left(length).toUpper().toStdString();
}

bool is_globe_glyph(std::string_view glyph) {
  const QList<uint> points = qt_text(glyph).toUcs4();
  // Covers the three earth globes U+1F30D to U+1F30F and the globe with meridians, U+1F310. A
  // trailing U+FE0F only asks for the emoji form, so it is accepted; further characters are not.
  if (points.isEmpty() || points[0] < 0x1F30D || points[0] > 0x1F310) return false;
  return points.size() == 1 || (points.size() == 2 && points[1] == 0xFE0F);
}

PingShown ping_shown(const PingResults& pings, std::int64_t id, LanguageIndex language) {
  const auto found = pings.find(id);
  if (found == pings.end()) return {};
  // A negative result is shown as a dash at level 3, not as a time; an id without a result gets
  // the default PingShown.
  if (found->second < 0) return {"\u2014", 3};
  // The limit belongs to the slower level: 149 gives level 1, 150 gives level 2.
  return {fmt::format("{} {}", found->second, kuvo::i18n::translate(language, "ms")),
          found->second < 150 ? 1 : 2};
}

std::string usage_text(std::int64_t used_mb, std::int64_t limit_gb, LanguageIndex language) {
  // Without a positive limit there is no usage text at all, however much was used.
  if (limit_gb <= 0) return {};
  std::string used = "0";
  if (used_mb > 0) {
    const double gib = static_cast<double>(used_mb) / 1024.0;
    // Below 10 one decimal is kept and a ".0" dropped: 1536 MB read "1.5" and 2048 read "2". From
    // 10 on the fraction is cut, not rounded, so 10752 MB, which are 10.5, read "10".
    if (gib < 10) {
      used = fmt::format("{:.1f}", gib);
      if (used.ends_with(".0")) used.resize(used.size() - 2);
      if (decimal_comma(kuvo::i18n::language_code(language))) std::ranges::replace(used, '.', ',');
    } else {
      used = fmt::format("{}", static_cast<std::int64_t>(gib));
    }
  }
  return fmt::format("{}/{}", used, limit_gb);
}

bool same_locations(const std::vector<CountryDto>& stored, const std::vector<CountryDto>& received) {
  // Order counts: the same servers in another order are a change and lead to new rows.
  return std::ranges::equal(stored, received, same_shown);
}

std::optional<std::size_t> entry_to_select(const std::vector<CountryDto>& list,
                                           const std::optional<Country>& selected) {
  if (list.empty()) return std::nullopt;
  auto first_where = [&](auto predicate) -> std::optional<std::size_t> {
    const auto found = std::ranges::find_if(list, predicate);
    if (found == list.end()) return std::nullopt;
    return static_cast<std::size_t>(found - list.begin());
  };
  if (selected) {
    // The id is tried first. Name and city come second, so the choice survives when the same place
    // arrives under a new id.
    if (auto same_id = first_where([&](const CountryDto& e) { return e.country.id == selected->id; }))
      return same_id;
    if (auto same_place = first_where([&](const CountryDto& e) {
          return e.country.name == selected->name && e.country.city == selected->city;
        }))
      return same_place;
  }
  // With nothing to keep, the first regular server is taken. A list of premium servers only falls
  // through to index 0, so a filled list always yields an entry.
  if (auto regular = first_where([](const CountryDto& e) { return !e.country.is_premium; })) return regular;
  return 0;
}

ServerItem build_server_item(const Country& country, const RowContext& context, bool premium,
                             bool youtube_ad_free, std::string_view usage, std::string_view group_title) {
  ServerItem item;
  const std::string name = localised_name(country, context.language);
  const std::string glyph = icon_glyph(country, name);
  item.name = qt_text(name);
  item.city = qt_text(localised_city(country, context.language));
  item.icon = qt_text(glyph);
  item.globe_icon = is_globe_glyph(glyph);
  if (context.flag_for && !country.icon_url.empty()) {
    item.flag = qt_text(context.flag_for(country.icon_url));
    // The lookup may return an empty text; the row then counts as having no flag, although the
    // country has an icon address.
    item.has_flag = !item.flag.isEmpty();
  }
  if (context.pings) {
    const PingShown ping = ping_shown(*context.pings, country.id, context.language);
    item.ping_text = qt_text(ping.text);
    item.ping_level = ping.level;
  }
  // Has to be cut like the selected id in the location flow, or the chosen row would not be found.
  item.id = static_cast<int>(static_cast<std::uint32_t>(country.id));
  item.is_premium = premium;
  item.youtube_ad_free = youtube_ad_free;
  item.usage_text = qt_text(usage);
  item.group_title = qt_text(group_title);
  return item;
}

GroupTitles group_titles(LanguageIndex language) {
  return {std::string(kuvo::i18n::translate(language, "regular_servers")),
          std::string(kuvo::i18n::translate(language, "premium_servers"))};
}

std::vector<ServerItem> server_rows(const std::vector<CountryDto>& list, const RowContext& context,
                                    const GroupTitles& titles, std::int64_t used_mb, std::int64_t limit_gb) {
  std::vector<ServerItem> rows;
  if (list.empty()) return rows;
  const std::string& regular_title = titles.regular;
  const std::string& premium_title = titles.premium;
  const std::string usage = usage_text(used_mb, limit_gb, context.language);
  const bool any_regular =
      std::ranges::any_of(list, [](const CountryDto& e) { return !e.country.is_premium; });
  // One heading over both groups when their titles read the same.
  const bool merged = any_regular && regular_title == premium_title;
  // Two passes over the list put the regular servers first and keep the received order inside each
  // group.
  for (const bool premium : {false, true}) {
    bool first = true;
    for (const CountryDto& entry : list) {
      if (entry.country.is_premium != premium) continue;
      // Only the first row of a group carries a heading. Two regular and two premium servers with
      // titles A and B get A, none, B, none; with equal titles only the first of the four has one.
      // A list of premium servers alone keeps its heading, because merging needs a regular entry.
      const bool titled = first && !(premium && merged);
      rows.push_back(build_server_item(entry.country, context, premium, entry.youtube_ad_free.value_or(false),
                                       premium ? std::string_view(usage) : std::string_view(),
                                       titled ? (premium ? premium_title : regular_title) : std::string()));
      first = false;
    }
  }
  return rows;
}

}  // namespace kuvo_client
