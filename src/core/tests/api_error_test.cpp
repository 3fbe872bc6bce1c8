/*
 * Pins down how a failed HTTP reply becomes an ApiError. error_from_reply takes the kind from the
 * status and the message, and the text from the body; http_status_error works from the status
 * alone. map_invite_error may then replace the kind of a finished error, and request_failure_text
 * renders a path and an error as one line. The tests only call functions on literal values, so
 * they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "src/core/api/api_error.h"
#include "src/core/api/reply_rules.h"

namespace kuvo_client {
namespace {

// Error replies as the status check turns them into errors.
TEST(ApiErrorTest, ErrorRepliesAreClassifiedByStatusThenMessage) {
  struct Case {
    int status;
    std::string body;
    // 402 and 429 settle the kind even with an empty or plain-text body. 403 does not: its message
    // decides, compared without regard to case, so "Device_LIMIT reached" is a DeviceLimit.
    ApiErrorKind kind;
    // A non-empty string in "detail" wins, then the whole body as it came, then "HTTP " and the
    // status. So {"detail":5} is shown raw, while a 400 with " \n " gives "HTTP 400".
    std::string message;
  } cases[] = {
      {402, R"({"detail":"pay first"})", ApiErrorKind::SubscriptionRequired, "pay first"},
      {402, "", ApiErrorKind::SubscriptionRequired, "HTTP 402"},
      {403, R"({"detail":"Device_LIMIT reached"})", ApiErrorKind::DeviceLimit, "Device_LIMIT reached"},
      {403, R"({"detail":"SUBSCRIPTION_REQUIRED"})", ApiErrorKind::SubscriptionRequired,
       "SUBSCRIPTION_REQUIRED"},
      {429, "slow down", ApiErrorKind::DeviceLimit, "slow down"},
      {400, R"({"detail":""})", ApiErrorKind::Server, R"({"detail":""})"},
      {400, R"({"detail":5})", ApiErrorKind::Server, R"({"detail":5})"},
      {400, "", ApiErrorKind::Server, "HTTP 400"},
      {400, " \n ", ApiErrorKind::Server, "HTTP 400"},
      {500, "broken", ApiErrorKind::Server, "broken"},
      {500, R"(["detail"])", ApiErrorKind::Server, R"(["detail"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    const ApiError error = error_from_reply(c.status, c.body);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(ApiErrorTest, StatusFailuresOfTheImageAgent) {
  EXPECT_EQ(http_status_error(402), (ApiError{ApiErrorKind::SubscriptionRequired, "HTTP 402"}));
  EXPECT_EQ(http_status_error(429), (ApiError{ApiErrorKind::DeviceLimit, "HTTP 429"}));
  EXPECT_EQ(http_status_error(404), (ApiError{ApiErrorKind::Server, "HTTP 404"}));
}

TEST(ApiErrorTest, LowerCasingIsUnicodeAndStatusComesFirst) {
  // The subscription outcome outranks the device limit whichever side signals it: here the text
  // beats status 429, and on the next line status 402 beats the text.
  EXPECT_EQ(classify_server_error(429, "subscription_required"), ApiErrorKind::SubscriptionRequired);
  EXPECT_EQ(classify_server_error(402, "device_limit"), ApiErrorKind::SubscriptionRequired);
  EXPECT_EQ(classify_server_error(500, "x DEVICE_LIMIT y"), ApiErrorKind::DeviceLimit);
  EXPECT_EQ(classify_server_error(500, "Подписка"), ApiErrorKind::Server);
}

// Only a registration with an invite maps its Server errors; the status decides first.
TEST(ApiErrorTest, InviteRefusalsBecomeInviteInvalid) {
  struct Case {
    int status;
    std::string body;
    // The first row has its Cyrillic word in capitals, so lower-casing ASCII letters alone would
    // leave it a Server error.
    ApiErrorKind kind;
  } cases[] = {
      {400, R"({"detail":"Неверный ПРИГЛАСИТЕЛЬНЫЙ код"})", ApiErrorKind::InviteInvalid},
      {400, R"({"detail":"Invite code is not valid"})", ApiErrorKind::InviteInvalid},
      {429, R"({"detail":"Invite code is not valid"})", ApiErrorKind::DeviceLimit},
      {429, R"({"detail":"пригласительный код"})", ApiErrorKind::DeviceLimit},
      {400, R"({"detail":"bad code"})", ApiErrorKind::Server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(map_invite_error(error_from_reply(c.status, c.body)).kind, c.kind);
  }
  // The text contains "invite", yet the error must come back unchanged, because its kind is not
  // Server.
  const ApiError network{ApiErrorKind::Network, "invite timeout"};
  EXPECT_EQ(map_invite_error(network), network);
}

TEST(ApiErrorTest, FailureTextNamesThePathWithoutItsQuery) {
  EXPECT_EQ(request_failure_text("/api/keys?client=4&kf=kv1&home=de", {ApiErrorKind::Network, "refused"}),
            "запрос /api/keys: Network refused");
  EXPECT_EQ(
      request_failure_text("/api/country/7/vless?client=4", {ApiErrorKind::DeviceLimit, "Лимит устройств"}),
      "запрос /api/country/7/vless: DeviceLimit Лимит устройств");
  // An empty message still leaves the space after the kind.
  EXPECT_EQ(request_failure_text("/api/usage", {ApiErrorKind::Server, ""}), "запрос /api/usage: Server ");
}

}  // namespace
}  // namespace kuvo_client
