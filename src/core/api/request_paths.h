#pragma once
// Paths with their queries for the account server's GET requests, and the two values
// that go into them from the environment: the home country and the invite code of the
// installation image's file name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_client {

// Two lower-case letters from a locale's territory, or none. `lc_all` wins when set
// (even empty); values that are not valid UTF-8 count as unset.
std::optional<std::string> home_country_of(const char* lc_all, const char* lang);
// The process's value, from LC_ALL and LANG on first use.
const std::optional<std::string>& home_country();

std::string countries_path(const std::optional<std::string>& home);
std::string keys_path(const std::optional<std::string>& home);
std::string link_path(std::int64_t location_id, const std::optional<std::string>& home);
std::string subscription_path(const std::optional<std::string>& home);

// The code after "-invite-" in the image's file name: 1 to 32 of [A-Za-z0-9_-].
std::optional<std::string> invite_code_of_image(const char* appimage);

struct PendingInvitePath {
  std::string path;
  bool from_image = false;
};
PendingInvitePath pending_invite_path(const std::optional<std::string>& code);

}  // namespace kuvo_client
