/*
 * Checks the account rules as plain function calls, with no controller, loop or server behind
 * them. Most tests walk a table of inputs and expected results, and SCOPED_TRACE names the row
 * that failed. The rules decide what the account screens offer and show: the country order,
 * whether an invite may be skipped, how numbers are cleaned and grouped, and which text stands for
 * an error.
 */
#include <gtest/gtest.h>

#include "src/core/account/account_rules.h"

namespace kuvo_client {
namespace {

// The chosen country moves to the front. "CN" differs in case, so it counts as unknown and gives
// ru, as an empty code does.
TEST(AccountRules, BillingChoiceComparesTheCodeExactly) {
  const struct {
    const char* code;
    BillingChoice choice;
  } cases[] = {
      {"cn", {"cn", {"cn", "ru", "other"}}}, {"other", {"other", {"other", "ru", "cn"}}},
      {"CN", {"ru", {"ru", "cn", "other"}}}, {"", {"ru", {"ru", "cn", "other"}}},
      {"ru", {"ru", {"ru", "cn", "other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(billing_choice(c.code), c.choice);
  }
}

// Free registration makes the invite optional whatever the country requires. Without it only an
// explicit false does; an absent field counts as required.
TEST(AccountRules, InviteOptionalFollowsTheChosenCountrysRequirement) {
  // requirement: -1 absent, 0 false, 1 true; it is set for the country's own field only.
  const struct {
    bool free_registration;
    int requirement;
    const char* country;
    bool optional;
  } cases[] = {
      {true, -1, "ru", true},    {true, 1, "cn", true},      {false, -1, "ru", false},
      {false, 0, "ru", true},    {false, 1, "ru", false},    {false, -1, "cn", false},
      {false, 0, "cn", true},    {false, 1, "cn", false},    {false, -1, "other", false},
      {false, 0, "other", true}, {false, 1, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.free_registration << " " << c.requirement << " " << c.country);
    PublicSettings settings;
    settings.free_registration_enabled = c.free_registration;
    const std::optional<bool> requirement =
        c.requirement < 0 ? std::nullopt : std::optional<bool>(c.requirement == 1);
    // cn and other share one field; ru has its own.
    const bool other = std::string_view(c.country) != "ru";
    (other ? settings.other_countries_invite_required : settings.ru_invite_required) = requirement;
    // The other country's field says the opposite, so reading the wrong one shows.
    (other ? settings.ru_invite_required : settings.other_countries_invite_required) =
        !requirement.value_or(true);
    EXPECT_EQ(invite_optional(true, settings, c.country), c.optional);
  }
  PublicSettings free;
  free.free_registration_enabled = true;
  EXPECT_FALSE(invite_optional(false, free, "ru")) << "nothing is offered before the settings arrive";
}

// Only filters and does not judge the length: fifteen digits come back as fifteen, and the caller
// has to refuse them.
TEST(AccountRules, TypedNumbersKeepOnlyAsciiDigits) {
  EXPECT_EQ(ascii_digits("1234-5678 9012 3456"), "1234567890123456");
  EXPECT_EQ(ascii_digits("12a34\u0661\u0662"), "1234") << "digits of other scripts are dropped";
  EXPECT_EQ(ascii_digits("123456789012345").size(), 15u);
}

// Case is ignored for Cyrillic as well as Latin letters, and a reply about missing candidates
// counts as not found too.
TEST(AccountRules, NotFoundMessagesAreFoundInAnyCase) {
  const struct {
    const char* message;
    bool not_found;
  } cases[] = {
      {"Not Found", true},         {"account NOT FOUND", true}, {"No VLESS candidates", true},
      {"Аккаунт НЕ НАЙДЕН", true}, {"invalid code", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_not_found_message(c.message), c.not_found);
  }
}

// The placeholder for an empty number belongs to shown_account_number; format_account_number only
// groups. A short last group is not padded, so five digits give "1234 5".
TEST(AccountRules, AccountNumbersShowInGroupsOfFour) {
  EXPECT_EQ(shown_account_number("1234567890123456"), "1234 5678 9012 3456");
  EXPECT_EQ(shown_account_number(""), "---- ---- ---- ----");
  EXPECT_EQ(format_account_number("12345"), "1234 5");
  EXPECT_EQ(format_account_number("abc"), "abc");
}

// The grants are not added up: 3 and 1 give 3. A negative grant cannot pull the result below 0.
TEST(AccountRules, GiftDaysTakeTheLargerGrant) {
  EXPECT_EQ(gift_days_of({.code = "", .trial_used = true, .trial_days = 0, .invite_days = 7}), 7);
  EXPECT_EQ(gift_days_of({.code = "", .trial_used = false, .trial_days = 3, .invite_days = 1}), 3);
  EXPECT_EQ(gift_days_of({.code = "", .trial_used = false, .trial_days = -5, .invite_days = 0}), 0);
}

// A toast is either a translation key or, with the second field false, literal text. Only a
// non-empty server message is shown literally; an empty one takes the fallback key the caller
// passes.
TEST(AccountRules, ApiErrorsShowByKind) {
  using K = ApiErrorKind;
  const struct {
    ApiError error;
    ApiErrorToast toast;
  } cases[] = {
      {{K::Network, "x"}, {"err_network"}},
      {{K::NoNetwork, ""}, {"err_no_network"}},
      {{K::Server, "Код уже использован"}, {"Код уже использован", false}},
      {{K::Server, ""}, {"err_auth_failed"}},
      {{K::SubscriptionRequired, ""}, {"err_subscription_required"}},
      {{K::DeviceLimit, ""}, {"err_device_limit"}},
      {{K::InviteInvalid, ""}, {"err_invite_invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(api_error_toast(c.error, "err_auth_failed"), c.toast);
  }
}

}  // namespace
}  // namespace kuvo_client
