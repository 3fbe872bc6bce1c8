/*
 * Works out the answers the account flows act on, from the arguments alone: nothing here keeps
 * state, sends a request or touches the interface. Texts are taken as UTF-8, and results are
 * returned as new values.
 */
#include "src/core/account/account_rules.h"

#include <QString>
#include <algorithm>

namespace kuvo_client {

BillingChoice billing_choice(std::string_view detected_country) {
  if (detected_country == "cn") return {"cn", {"cn", "ru", "other"}};
  if (detected_country == "other") return {"other", {"other", "ru", "cn"}};
  return {"ru", {"ru", "cn", "other"}};
}

bool invite_optional(bool settings_loaded, const PublicSettings& settings, std::string_view billing_country) {
  if (!settings_loaded) return false;
  if (settings.free_registration_enabled) return true;
  // Any country besides "cn" and "other", an empty one included, follows the "ru" rule.
  const std::optional<bool>& required = (billing_country == "cn" || billing_country == "other")
                                            ? settings.other_countries_invite_required
                                            : settings.ru_invite_required;
  return required.has_value() && !*required;
}

std::string ascii_digits(std::string_view typed) {
  std::string digits;
  // The bytes of a non-ASCII UTF-8 character all lie outside '0' to '9', so they are dropped
  // whole.
  std::ranges::copy_if(typed, std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
  return digits;
}

bool is_not_found_message(std::string_view message) {
  // QString lowers Cyrillic as well, so "Не найден" matches too.
  const QString lower = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())).toLower();
  return lower.contains(u"not found") || lower.contains(u"no vless candidates") ||
         lower.contains(QStringLiteral("не найден"));
}

std::string format_account_number(std::string_view text) {
  const std::string digits = ascii_digits(text);
  if (digits.empty()) return std::string(text);
  std::string out;
  // substr stops at the end of the text, so a last group may be short: "1234567890" becomes "1234
  // 5678 90".
  for (std::size_t at = 0; at < digits.size(); at += 4) {
    if (at != 0) out += ' ';
    out += digits.substr(at, 4);
  }
  return out;
}

std::string shown_account_number(std::string_view code) {
  return code.empty() ? std::string("---- ---- ---- ----") : format_account_number(code);
}

std::int64_t gift_days_of(const AuthResponse& reply) {
  // The two are not added: 3 trial days and 7 invite days give 7.
  const std::int64_t days = std::max(reply.trial_days, reply.invite_days);
  return days < 1 ? 0 : days;
}

ApiErrorToast api_error_toast(const ApiError& error, std::string_view fallback_key) {
  switch (error.kind) {
    case ApiErrorKind::Network: return {"err_network"};
    case ApiErrorKind::NoNetwork: return {"err_no_network"};
    case ApiErrorKind::Server:
      // A server error without a text would show an empty toast, so the caller's key stands in.
      if (error.message.empty()) return {std::string(fallback_key)};
      return {error.message, false};
    case ApiErrorKind::SubscriptionRequired: return {"err_subscription_required"};
    case ApiErrorKind::DeviceLimit: return {"err_device_limit"};
    case ApiErrorKind::InviteInvalid: return {"err_invite_invalid"};
  }
  return {std::string(fallback_key)};
}

}  // namespace kuvo_client
