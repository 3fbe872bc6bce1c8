/*
 * Turns subscription data into the short texts the interface shows, without touching the
 * controller or the window. A reply is first reduced to a state number; that state, with the
 * renewal facts, then selects the status and date lines. Date parsing reports failure as an empty
 * optional, which makes subscription_lines fall back to a text without a date.
 */
#include "src/core/subscription/subscription_texts.h"

#include <charconv>
#include <vector>

#include "src/core/subscription/month_names.h"
#include "src/core/text/replace_all.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using kuvo::i18n::LanguageIndex;
using kuvo::i18n::translate;

// Decimal digits with an optional leading "+", within 32 bits unsigned.
std::optional<unsigned> read_number(std::string_view piece) {
  // std::from_chars does not accept a leading plus, so it is removed first; a lone "+" is then
  // refused as empty.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Both checks are needed: the error covers a missing digit and overflow, the end pointer covers
  // trailing text such as "07x".
  if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The pieces are views into `text` and must not outlive it. There is always at least one, and
// neighbouring dashes give an empty piece: "a--b" gives "a", "" and "b".
std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto dash = text.find('-');
    pieces.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return pieces;
    text.remove_prefix(dash + 1);
  }
}

}  // namespace

int subscription_state_of(const SubscriptionDto& reply) {
  // A missing plan id counts as 0, so remaining days without a plan do not make the account active
  // on their own.
  const bool paid_days = reply.days_left > 0 && reply.plan_id.value_or(0) != 0;
  return reply.is_active || paid_days ? 1 : 0;
}

std::optional<std::string> renewal_date_text(std::string_view renewal_at, LanguageIndex language) {
  constexpr std::size_t kDateBytes = 10;
  if (renewal_at.size() < kDateBytes) return std::nullopt;
  // A continuation byte at 10 would cut a character in two.
  if (renewal_at.size() > kDateBytes && (static_cast<unsigned char>(renewal_at[kDateBytes]) & 0xC0) == 0x80)
    return std::nullopt;
  // "2031-04-07T10:00" is cut to "2031-04-07" and split into "2031", "04" and "07", giving "April
  // 7" in English. The year is neither parsed nor shown.
  const auto pieces = split_dashes(renewal_at.substr(0, kDateBytes));
  if (pieces.size() < 3) return std::nullopt;
  const auto month = read_number(pieces[1]);
  const auto day = read_number(pieces[2]);
  if (!month || !day || *month < 1 || *month > 12) return std::nullopt;
  const std::string_view code = kuvo::i18n::language_code(language);
  const std::string_view name = month_name(code, *month);
  if (name.empty()) return std::nullopt;
  std::string text = day_month_text(code, *day, name);
  if (text.empty()) return std::nullopt;
  return text;
}

// Company management outranks every state. An active account without a readable date gets the
// generic text, and the unknown state reads the same as the inactive one.
SubscriptionLines subscription_lines(const SubscriptionFacts& facts, LanguageIndex language) {
  if (facts.corp_managed) return {std::string(translate(language, "sub_corp_managed")), ""};
  if (facts.state == 1) {
    if (auto date = renewal_date_text(facts.renewal_at, language))
      return {std::string(translate(language, facts.renews ? "sub_renews_prefix" : "sub_expires_prefix")),
              std::move(*date)};
  }
  return {std::string(translate(language, facts.state == 1 ? "sub_active_generic" : "sub_none")), ""};
}

// The number of days only chooses between the singular and the general title.
GiftNotice gift_notice(std::int64_t days, LanguageIndex language) {
  GiftNotice notice;
  notice.title = translate(language, days == 1 ? "trial_gift_title_day" : "trial_gift_title");
  notice.body = translate(language, "trial_gift_desc");
  replace_all(notice.body, "{1}", translate(language, "nav_settings"));
  replace_all(notice.body, "{2}", translate(language, "website"));
  return notice;
}

std::string problem_line(std::string_view key, std::string_view who, LanguageIndex language) {
  if (key.empty()) return {};
  // The short form is looked up under the key plus "_short". The name is filled in after the
  // fallback, so it reaches whichever text was chosen.
  std::string text(translate(language, std::string(key) + "_short"));
  if (text.empty()) text = translate(language, key);
  replace_all(text, "{who}", who);
  return text;
}

}  // namespace kuvo_client
