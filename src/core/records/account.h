#pragma once
// account.json: who the user is and what was chosen. Logged in means `code` is not
// empty. window_scale is never changed by the client, only carried from read to write.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/core/records/country.h"
#include "src/core/records/record_error.h"

namespace kuvo_client {

struct Account {
  std::string code;
  std::string device_id;
  std::string billing_country;
  std::string language;
  std::optional<Country> selected_country;
  std::optional<float> window_scale;

  friend bool operator==(const Account&, const Account&) = default;
};

inline constexpr std::string_view kAccountFile = "account.json";
inline constexpr std::string_view kInviteMarkerFile = "invite_link_applied";

// The file's bytes: a byte-order mark and white space may come first.
std::expected<Account, RecordError> read_account(std::string_view bytes);
// Pretty-printed, members in order, no line end after the closing brace.
std::string account_text(const Account& account);

std::filesystem::path account_path();
std::expected<void, std::error_code> write_account_file(const Account& account);
// Logs out: the number and the location go, the device id and the rest stay.
void forget_account(Account& account);

std::filesystem::path invite_marker_path();

}  // namespace kuvo_client
