#pragma once
// The server list's rows from the location list: localised names, the glyph shown
// without a flag, ping and whitelist-usage texts, the group headings, and which entry a
// new list keeps selected.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/api/replies.h"
#include "src/core/ui/rows.h"
#include "src/i18n/languages.h"

namespace kuvo_client {

std::string localised_name(const Country& country, kuvo::i18n::LanguageIndex language);
std::string localised_city(const Country& country, kuvo::i18n::LanguageIndex language);

// The location's own icon, else the upper-cased first character of the name, else "?".
std::string icon_glyph(const Country& country, std::string_view localised_name);
// A globe (U+1F30D–U+1F310) alone or followed by U+FE0F.
bool is_globe_glyph(std::string_view glyph);

struct PingShown {
  std::string text;
  int level = 0;  // 0 not measured, 1 under 150 ms, 2 from 150 ms, 3 failed
  friend bool operator==(const PingShown&, const PingShown&) = default;
};
using PingResults = std::map<std::int64_t, std::int64_t>;
PingShown ping_shown(const PingResults& pings, std::int64_t id, kuvo::i18n::LanguageIndex language);

// Whitelist usage as "used/limit" (used in GiB from MiB); empty without a limit.
std::string usage_text(std::int64_t used_mb, std::int64_t limit_gb, kuvo::i18n::LanguageIndex language);

// Equal for the server list: every shown member, `name_zh` and `city_zh` aside.
bool same_locations(const std::vector<CountryDto>& stored, const std::vector<CountryDto>& received);

// The entry a new list selects: the same id, else the same name and city, else the
// first regular entry, else the first; none for an empty list.
std::optional<std::size_t> entry_to_select(const std::vector<CountryDto>& list,
                                           const std::optional<Country>& selected);

// What a row needs besides its location.
struct RowContext {
  kuvo::i18n::LanguageIndex language = 0;
  const PingResults* pings = nullptr;
  // The flag image's URL for an `icon_url`, empty when there is none.
  std::function<std::string(const std::string&)> flag_for;
};

ServerItem build_server_item(const Country& country, const RowContext& context, bool premium,
                             bool youtube_ad_free, std::string_view usage, std::string_view group_title);

struct GroupTitles {
  std::string regular;
  std::string premium;
};
GroupTitles group_titles(kuvo::i18n::LanguageIndex language);

// Regular entries then premium ones, each group's first row titled (one title when
// both read the same); premium rows carry the usage text.
std::vector<ServerItem> server_rows(const std::vector<CountryDto>& list, const RowContext& context,
                                    const GroupTitles& titles, std::int64_t used_mb, std::int64_t limit_gb);

}  // namespace kuvo_client
