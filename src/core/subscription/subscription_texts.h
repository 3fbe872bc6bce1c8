#pragma once
// What the client makes of the account's subscription: whether it is active, the
// settings page's two lines with the renewal date in the interface language, the
// notice after a registration, and the dashboard's line for a tunnel problem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/api/replies.h"
#include "src/i18n/languages.h"

namespace kuvo_client {

// -1 before any reply, 0 inactive, 1 active.
inline constexpr int kSubscriptionUnknown = -1;

// Active when the server says so, or when days are left on a paid plan.
int subscription_state_of(const SubscriptionDto& reply);

// The day and month of `renewal_at` ("YYYY-MM-DD…") in the language's words; nothing
// when the first ten bytes do not hold a month 1–12 and a day.
std::optional<std::string> renewal_date_text(std::string_view renewal_at, kuvo::i18n::LanguageIndex language);

struct SubscriptionFacts {
  int state = kSubscriptionUnknown;
  bool corp_managed = false;
  bool renews = false;
  std::string renewal_at;
};

struct SubscriptionLines {
  std::string status;
  std::string date;
  friend bool operator==(const SubscriptionLines&, const SubscriptionLines&) = default;
};
SubscriptionLines subscription_lines(const SubscriptionFacts& facts, kuvo::i18n::LanguageIndex language);

// The gift notice's title and body for `days` (at least 1) free days.
struct GiftNotice {
  std::string title;
  std::string body;
};
GiftNotice gift_notice(std::int64_t days, kuvo::i18n::LanguageIndex language);

// The problem key's short text (else its full one) with every "{who}" replaced; empty
// without a key.
std::string problem_line(std::string_view key, std::string_view who, kuvo::i18n::LanguageIndex language);

}  // namespace kuvo_client
