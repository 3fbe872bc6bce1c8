/*
 * Checks how subscription facts become the words a user reads: a state from the server's reply, a
 * renewal date per language, the settings lines, the gift notice and the problem line. Most tests
 * walk a table of inputs, with SCOPED_TRACE naming the failing row. Some expected texts are
 * spelled out, while others are looked up through text(), so rewording those translations does not
 * break the tests that use it.
 */
#include <gtest/gtest.h>

#include "src/core/subscription/subscription_texts.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using kuvo::i18n::language_index;
using kuvo::i18n::translate;

std::string text(const char* code, const char* key) {
  return std::string(translate(language_index(code), key));
}

// An active reply gives state 1 by itself. An inactive one needs both days left and a plan id
// other than 0: 3 days with plan 5 gives 1, while 3 days with plan 0 or with no plan gives 0.
TEST(SubscriptionTexts, StateFromTheReply) {
  const struct {
    bool is_active;
    std::int64_t days_left;
    std::optional<std::int64_t> plan_id;
    int state;
  } cases[] = {
      {true, 0, std::nullopt, 1},  {false, 3, 0, 0}, {false, 3, 5, 1}, {false, 0, 5, 0},
      {false, 3, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.is_active << " " << c.days_left << " " << c.plan_id.value_or(-1));
    SubscriptionDto reply;
    reply.is_active = c.is_active;
    reply.days_left = c.days_left;
    reply.plan_id = c.plan_id;
    EXPECT_EQ(subscription_state_of(reply), c.state);
  }
}

TEST(SubscriptionTexts, RenewalDateInEachLanguage) {
  const struct {
    const char* code;
    const char* date;
  } cases[] = {
      {"en", "March 7"}, {"de", "7. März"},   {"ru", "7 марта"}, {"ja", "3月7日"}, {"zh", "3月7日"},
      {"ko", "3월 7일"}, {"vi", "7 tháng 3"}, {"pl", "7 marca"}, {"ur", "7 مارچ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(renewal_date_text("2025-03-07T10:00:00Z", language_index(c.code)), c.date);
  }
}

// Month and day are read as two-byte fields at fixed places, so "+3" passes as 3 while the shorter
// "2025-3-7" fails. Months 00 and 13 are refused. What follows byte 10 is ignored unless it begins
// with a UTF-8 continuation byte such as \x80, which would mean the date ends inside a character.
TEST(SubscriptionTexts, RenewalDatesThatCannotBeRead) {
  const auto en = language_index("en");
  EXPECT_EQ(renewal_date_text("2025-02-31", en), "February 31") << "no calendar check";
  EXPECT_EQ(renewal_date_text("2025-+3-+7", en), "March 7");
  for (const char* bad : {"2025-3-7", "2025-13-01", "2025-00-01", "2025-03", "2025-03-0x", "2025-03-+",
                          "2025--3-07", "2025-03-07\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(renewal_date_text(bad, en), std::nullopt);
  }
  EXPECT_EQ(renewal_date_text("2025-03-07Ü", en), "March 7") << "byte 10 starts a character";
}

// The second fact puts the corporate line ahead of the state, and the third turns "expires" into
// "renews". An unreadable or empty date falls back to the generic active line with an empty date,
// and state -1 reads like 0.
TEST(SubscriptionTexts, SettingsLines) {
  const auto en = language_index("en");
  const std::string date = "2025-03-07T10:00:00Z";
  const struct {
    SubscriptionFacts facts;
    const char* status_key;
    const char* date;
  } cases[] = {
      {{1, false, false, date}, "sub_expires_prefix", "March 7"},
      {{1, false, true, date}, "sub_renews_prefix", "March 7"},
      {{1, false, false, "2025-3-7"}, "sub_active_generic", ""},
      {{1, false, false, ""}, "sub_active_generic", ""},
      {{0, false, false, date}, "sub_none", ""},
      {{-1, false, false, date}, "sub_none", ""},
      {{0, true, false, date}, "sub_corp_managed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_key);
    EXPECT_EQ(subscription_lines(c.facts, en), (SubscriptionLines{text("en", c.status_key), c.date}));
  }
}

TEST(SubscriptionTexts, GiftNoticeTitleAndBody) {
  const auto ru = language_index("ru");
  EXPECT_EQ(gift_notice(7, ru).title, text("ru", "trial_gift_title"));
  EXPECT_EQ(gift_notice(1, ru).title, text("ru", "trial_gift_title_day"));
  const std::string body = gift_notice(7, ru).body;
  EXPECT_EQ(body.find("{1}"), std::string::npos);
  EXPECT_EQ(body.find("{2}"), std::string::npos);
  // The settings label is expected only if the translation has a {1} to hold it.
  if (text("ru", "trial_gift_desc").find("{1}") != std::string::npos) {
    EXPECT_NE(body.find(text("ru", "nav_settings")), std::string::npos);
  }
}

TEST(SubscriptionTexts, ProblemLinePrefersTheShortForm) {
  const auto en = language_index("en");
  EXPECT_EQ(problem_line("", "x", en), "");
  EXPECT_EQ(problem_line("no_such_problem_key", "x", en), "");
  EXPECT_EQ(problem_line("warn_other_vpn", "Shield", en), "Shield is on — turn it off");
  // A key without a short form (here the short key itself) uses its own text.
  EXPECT_EQ(problem_line("warn_killswitch_short", "Shield", en),
            "Shield's kill switch is in the way — turn it off");
}

}  // namespace
}  // namespace kuvo_client
