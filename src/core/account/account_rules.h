#pragma once
// The account paths' decisions that need no controller: the billing page's choices,
// whether registering without an invite is offered, the typed account number, how an
// account-server error is shown, and the number on screen.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/api/api_error.h"
#include "src/core/api/replies.h"

namespace kuvo_client {

struct BillingChoice {
  std::string preselected;
  std::array<std::string, 3> order;
  friend bool operator==(const BillingChoice&, const BillingChoice&) = default;
};

// The detected country compared exactly: "cn" and "other" keep their own choice first,
// anything else (capitals and empty included) preselects "ru".
BillingChoice billing_choice(std::string_view detected_country);

// Registering without an invite is offered only with loaded settings that allow it for
// the chosen country; an absent requirement counts as required.
bool invite_optional(bool settings_loaded, const PublicSettings& settings, std::string_view billing_country);

// The ASCII digits of the typed text, in order; everything else is dropped.
std::string ascii_digits(std::string_view typed);
inline constexpr std::size_t kAccountDigits = 16;

// Unicode lower-casing, then "not found", "no vless candidates" or "не найден".
bool is_not_found_message(std::string_view message);

// Digits in groups of four joined by single blanks; a text without digits unchanged.
std::string format_account_number(std::string_view text);
// What the screen shows for an account number (the dashes when there is none).
std::string shown_account_number(std::string_view code);

// The larger of the registration's trial and invite days, 0 when below 1.
std::int64_t gift_days_of(const AuthResponse& reply);

// A toast for an account-server failure: a key (`is_key`) or a server's own text.
struct ApiErrorToast {
  std::string text;
  bool is_key = true;
  friend bool operator==(const ApiErrorToast&, const ApiErrorToast&) = default;
};
ApiErrorToast api_error_toast(const ApiError& error, std::string_view fallback_key);

}  // namespace kuvo_client
