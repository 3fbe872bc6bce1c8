/*
 * Feeds literal JSON replies through two layers. The read_ functions turn text into a typed value
 * or refuse it as a whole; heartbeat_outcome, link_from_reply and sort_locations then apply the
 * client's rules to what was read, while auth_from_reply does both steps from the raw text. Each
 * test builds its own input, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include "src/core/api/replies.h"
#include "src/core/api/reply_rules.h"

namespace kuvo_client {
namespace {

// Replies that are unusable as a whole: each case names the reader it goes through.
TEST(ApiRepliesTest, UnusableRepliesAreRefusedWhole) {
  const std::string cases[] = {
      R"({"code":"1","code":"2"})",  // auth: a member twice
      R"({"trial_days":5.0})",       // auth: 5.0 is no integer
      R"({"code":null})",            // auth: strings take no null
      R"(["1234",true,1,2])",        // auth: the array form is no reply
      R"({"code":"1"} x)",           // auth: trailing bytes
      "",                            // auth: nothing
  };
  for (const auto& text : cases) EXPECT_FALSE(read_auth_response(text)) << text;
  // One bad element spoils the list: the first location is complete, but the second has no id, and
  // no partial list is returned.
  EXPECT_FALSE(read_country_list(R"([{"id":1,"name":"A"},{"name":"B"}])"));
  EXPECT_FALSE(read_country_list(R"([{"id":1,"id":2}])"));
  EXPECT_FALSE(read_country_list(R"([{"id":1,"name":null}])"));
  EXPECT_FALSE(read_country_list(R"([{"id":1,"sort_order":1.5}])"));
  EXPECT_FALSE(read_country_list(R"({"id":1})"));
  EXPECT_FALSE(read_keys_response(R"({"refresh_s":-1})"));
  EXPECT_FALSE(read_keys_response(R"({"keys":{"1":5}})"));
  // A null "keys" is refused although an absent one is accepted: "{}" reads as a default
  // KeysResponse.
  EXPECT_FALSE(read_keys_response(R"({"keys":null})"));
  EXPECT_FALSE(read_link_response(R"({"key":"a","key":"b"})"));
  EXPECT_FALSE(read_subscription(R"({"days_left":"3"})"));
  EXPECT_FALSE(read_heartbeat_response(R"({"limit":"3"})"));
  // Null is allowed member by member. Here it is refused, while ru_invite_required in the same
  // reply may be null and then reads as unset.
  EXPECT_FALSE(read_public_settings(R"({"payment_country_enabled":null})"));
  EXPECT_FALSE(read_pending_invite(R"({"billing_country":null})"));
}

TEST(ApiRepliesTest, AbsentAndNullMembersTakeTheirDefaults) {
  EXPECT_EQ(*read_auth_response(" {} \n"), AuthResponse{});
  // Members the reader does not know are skipped along with their nested values, so a reply may
  // gain new ones without being refused.
  EXPECT_EQ(*read_heartbeat_response(R"({"limit":null,"restriction":null,"other":[1,{"x":1}]})"),
            HeartbeatResponse{});
  const PublicSettings settings = *read_public_settings(R"({"ru_invite_required":null})");
  EXPECT_TRUE(settings.payment_country_enabled);
  EXPECT_EQ(settings.ru_invite_required, std::nullopt);
  // Unset and false must stay apart. An empty optional does not equal false, so this passes only
  // if the value was really stored.
  EXPECT_EQ(read_public_settings(R"({"ru_invite_required":false})")->ru_invite_required, false);
  EXPECT_EQ(*read_pending_invite(R"({"invite_code":null})"), PendingInvite{});
  EXPECT_EQ(read_pending_invite(R"({"invite_code":"ABC"})")->invite_code, "ABC");
  EXPECT_EQ(*read_keys_response("{}"), KeysResponse{});
  EXPECT_EQ(*read_subscription("{}"), SubscriptionDto{});
  EXPECT_EQ(*read_link_response("{}"), LinkResponse{});
  const auto list =
      *read_country_list(R"([{"id":-3,"youtube_ad_free":null,"sort_order":7,"translations":null}])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].country.id, -3);
  EXPECT_EQ(list[0].youtube_ad_free, std::nullopt);
  EXPECT_EQ(list[0].sort_order, 7);
  EXPECT_EQ(list[0].country.translations, std::nullopt);
}

TEST(ApiRepliesTest, AuthReplyThatIsEmptyOrUnusableIsEmptyReply) {
  for (const std::string text : {"", "  \n", "[]", R"({"code":1})"}) {
    const auto result = auth_from_reply(text);
    // Stops the test here on an unexpected success, because error() may only be called on a failed
    // result.
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), (ApiError{ApiErrorKind::Server, "Пустой ответ сервера"}));
  }
  EXPECT_EQ(auth_from_reply(R"({"code":"1234567812345678","trial_days":3})")->trial_days, 3);
}

TEST(ApiRepliesTest, HeartbeatOutcomes) {
  struct Case {
    std::string reply;
    // Expected restriction, limit and a final flag. The flag is set only in the row where ok is
    // false and no restriction is given; with "quota" the same ok:false leaves it false.
    // device_limit_exceeded overrides the restriction sent beside it, and an empty restriction
    // counts as none.
    HeartbeatOutcome outcome;
  } cases[] = {
      {R"({"ok":true,"device_limit_exceeded":true,"restriction":"quota"})", {"device_limit", 0, false}},
      {R"({"ok":false})", {std::nullopt, 0, true}},
      {R"({"ok":true,"restriction":""})", {std::nullopt, 0, false}},
      {R"({"ok":false,"restriction":"quota","limit":5})", {"quota", 5, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(heartbeat_outcome(*read_heartbeat_response(c.reply)), c.outcome);
  }
}

TEST(ApiRepliesTest, OneLocationKeyTable) {
  struct Case {
    std::string reply;
    // "expired" and "device_limit" fail even though a key is present, while "quota" still lets the
    // key through. Blankness is judged after trimming, but the chosen text is returned untrimmed,
    // as " kv1.abc " shows. A blank key falls back to vless_link, and two blanks are a Server
    // error.
    std::expected<std::string, ApiError> result;
  } cases[] = {
      {R"({"key":"kv1.abc","restriction":"expired"})",
       std::unexpected(ApiError{ApiErrorKind::SubscriptionRequired, "subscription_required"})},
      {R"({"key":"kv1.abc","restriction":"device_limit"})",
       std::unexpected(ApiError{ApiErrorKind::DeviceLimit, "Лимит устройств"})},
      {R"({"key":" kv1.abc ","restriction":"quota"})", " kv1.abc "},
      {R"({"key":"  ","vless_link":"vless://x"})", "vless://x"},
      {R"({"key":"kv1.k","vless_link":"vless://x"})", "kv1.k"},
      {R"({"key":" ","vless_link":"\t"})",
       std::unexpected(ApiError{ApiErrorKind::Server, "Пустая ссылка от сервера"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(link_from_reply(*read_link_response(c.reply)), c.result);
  }
}

TEST(ApiRepliesTest, LocationsSortByOrderThenLowerCasedName) {
  // Location 2 has no sort_order and must come last although its name "a" would sort first.
  // Locations 4 and 5 tie on both order and lower-cased name, so they only keep their places if
  // the sort is stable.
  auto list = *read_country_list(R"([
    {"id":1,"name":"b","sort_order":2},
    {"id":2,"name":"a"},
    {"id":3,"name":"c","sort_order":1},
    {"id":4,"name":"Zed","sort_order":5},
    {"id":5,"name":"zed","sort_order":5},
    {"id":6,"name":"Ärger","sort_order":5},
    {"id":7,"name":"Ze","sort_order":5},
    {"id":8,"name":"Beta","sort_order":5}])");
  sort_locations(list);
  std::vector<std::int64_t> ids;
  for (const auto& location : list) ids.push_back(location.country.id);
  // Byte order of the lower case: "beta" < "ze" < "zed" (= "zed", kept) < "ärger".
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 1, 8, 7, 4, 5, 6, 2}));
}

}  // namespace
}  // namespace kuvo_client
