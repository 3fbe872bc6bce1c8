/*
 * Formats the GET paths and extracts the two environment values that go into them. The locale is
 * cut down to a country and the image's file name to an invite code, and both are checked against
 * a narrow ASCII set. The formatters then insert them without escaping, so values from elsewhere
 * must keep to the same characters.
 */
#include "src/core/api/request_paths.h"

#include <filesystem>

#include <fmt/format.h>

#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"
#include "src/core/api/request_bodies.h"

namespace kuvo_client {

namespace {

constexpr std::string_view kInviteMarker = "-invite-";
constexpr std::size_t kMaxInviteCode = 32;

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Begins with "&", so it can only follow a query that already has a parameter; without a home
// country it adds nothing.
std::string home_suffix(const std::optional<std::string>& home) {
  return home ? fmt::format("&home={}", *home) : std::string();
}

bool code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Example: "de_AT.UTF-8@euro" is cut to "de_AT", the part after the underscore is "AT", and the
// result is "at". "C" has no underscore and gives none.
std::optional<std::string> home_country_of(const char* lc_all, const char* lang) {
  std::string_view locale;
  if (lc_all && kuvo_common::is_valid_utf8(lc_all))
    locale = lc_all;
  else if (lang && kuvo_common::is_valid_utf8(lang))
    locale = lang;
  locale = locale.substr(0, locale.find_first_of(".@"));
  const auto underscore = locale.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view territory = locale.substr(underscore + 1);
  territory = territory.substr(0, territory.find('_'));
  std::string lower = kuvo_common::to_lower_unicode(territory);
  // The size counts bytes, so a single two-byte letter passes the length test and is stopped by
  // the letter checks. "es_419" fails on length.
  if (lower.size() != 2 || !ascii_lower(lower[0]) || !ascii_lower(lower[1])) return std::nullopt;
  return lower;
}

// The static is initialised once, even if several request threads arrive together; later changes
// to the environment are not seen.
const std::optional<std::string>& home_country() {
  static const std::optional<std::string> value = home_country_of(std::getenv("LC_ALL"), std::getenv("LANG"));
  return value;
}

std::string countries_path(const std::optional<std::string>& home) {
  return fmt::format("/api/countries?client={}{}", kClientKind, home_suffix(home));
}

std::string keys_path(const std::optional<std::string>& home) {
  return fmt::format("/api/keys?client={}&kf=kv1{}", kClientKind, home_suffix(home));
}

std::string link_path(std::int64_t location_id, const std::optional<std::string>& home) {
  return fmt::format("/api/country/{}/vless?client={}&kf=kv1{}", location_id, kClientKind, home_suffix(home));
}

std::string subscription_path(const std::optional<std::string>& home) {
  return fmt::format("/api/subscription?client={}{}", kClientKind, home_suffix(home));
}

// Only the last path component is searched, and the first marker counts.
// "/opt/app-invite-AB_12.AppImage" gives "AB_12", because the dot is no code character and ends
// the loop.
std::optional<std::string> invite_code_of_image(const char* appimage) {
  if (!appimage) return std::nullopt;
  const std::string name = kuvo_common::utf8_lossy(std::filesystem::path(appimage).filename().native());
  const auto marker = name.find(kInviteMarker);
  if (marker == std::string::npos) return std::nullopt;
  std::string code;
  for (std::size_t i = marker + kInviteMarker.size(); i < name.size() && code_char(name[i]); ++i)
    code += name[i];
  // A code of 33 characters is refused as a whole, not shortened to 32.
  if (code.empty() || code.size() > kMaxInviteCode) return std::nullopt;
  return code;
}

PendingInvitePath pending_invite_path(const std::optional<std::string>& code) {
  if (!code) return {"/api/invite/pending", false};
  return {fmt::format("/api/invite/pending?invite={}", *code), true};
}

}  // namespace kuvo_client
