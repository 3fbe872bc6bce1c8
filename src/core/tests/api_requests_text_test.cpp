/*
 * Fixes the exact text of what the client sends: JSON bodies, request paths with their queries,
 * and the two values taken from the environment that feed those paths, the home country and the
 * invite code. Whole strings are compared, so a renamed, added or reordered member fails here. The
 * functions get their environment values as arguments, so no test has to change the process's
 * variables.
 */
#include <gtest/gtest.h>

#include "src/core/api/request_bodies.h"
#include "src/core/api/request_paths.h"

namespace kuvo_client {
namespace {

TEST(ApiRequestTextTest, BodiesHaveTheirMembersInByteOrder) {
  const HardwareIds hw{"l:ab"};
  // A free registration still sends "code", as an empty string, whereas the invite form below has
  // no "code" and carries its text in "invite_code".
  EXPECT_EQ(
      register_free_body("ru", "dev", hw),
      R"({"billing_country":"ru","code":"","device_id":"dev","gift_notice":1,"hw":["l:ab"],"platform":"linux","source":"linux"})");
  EXPECT_EQ(
      register_body("INV", "dev", "kz", {}),
      R"({"billing_country":"kz","device_id":"dev","gift_notice":1,"hw":[],"invite_code":"INV","platform":"linux","source":"linux"})");
  EXPECT_EQ(auth_body("1234567812345678", "dev", hw),
            R"({"client":4,"code":"1234567812345678","device_id":"dev","hw":["l:ab"],"platform":"linux"})");
  // Without hardware ids "hw" is sent as an empty array, not left out.
  EXPECT_EQ(heartbeat_body("1", "dev", {}),
            R"({"client":4,"code":"1","device_id":"dev","hw":[],"platform":"linux"})");
  EXPECT_EQ(offline_body("1", "dev"), R"({"code":"1","device_id":"dev"})");
  EXPECT_EQ(billing_body("1", "ru"), R"({"billing_country":"ru","code":"1"})");
  // A negative delta is sent as zero: -5 becomes 0, while 12 passes unchanged.
  EXPECT_EQ(usage_body("1", "dev", -5, 12),
            R"({"code":"1","delta_normal_mb":0,"delta_whitelist_mb":12,"device_id":"dev"})");
  EXPECT_EQ(delete_body("1"), R"({"code":"1"})");
  // Text that is not UTF-8 never throws: it is replaced.
  EXPECT_EQ(delete_body("\xff"), "{\"code\":\"\xEF\xBF\xBD\"}");
}

TEST(ApiRequestTextTest, HomeCountryFromTheLocale) {
  struct Case {
    // When set, this one decides alone, even if it is empty and yields no country. Only a null
    // pointer or text that is not UTF-8 lets lang be used.
    const char* lc_all;
    const char* lang;
    // The part after the first underscore, up to a dot, an at sign or another underscore,
    // lower-cased. It must be exactly two letters, so "USA" and "1Z" give nothing.
    std::optional<std::string> home;
  } cases[] = {
      {nullptr, "de_DE.UTF-8", "de"},    {nullptr, "pt_BR@euro", "br"},
      {nullptr, "de", std::nullopt},     {nullptr, "en_USA.UTF-8", std::nullopt},
      {nullptr, "sr_RS_latin", "rs"},    {nullptr, "xx_1Z", std::nullopt},
      {"", "de_DE.UTF-8", std::nullopt},  // an empty LC_ALL is set
      {"\xff_DE", "fr_FR", "fr"},         // not UTF-8: unset
      {"ru_RU.UTF-8", "de_DE", "ru"},    {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Prints "-" for a null pointer so that an unset variable can be told from an empty one in the
    // trace.
    SCOPED_TRACE(::testing::Message() << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-"));
    EXPECT_EQ(home_country_of(c.lc_all, c.lang), c.home);
  }
}

TEST(ApiRequestTextTest, PathsEndWithTheHomeSuffix) {
  EXPECT_EQ(countries_path("de"), "/api/countries?client=4&home=de");
  EXPECT_EQ(countries_path(std::nullopt), "/api/countries?client=4");
  EXPECT_EQ(keys_path(std::nullopt), "/api/keys?client=4&kf=kv1");
  EXPECT_EQ(keys_path("kz"), "/api/keys?client=4&kf=kv1&home=kz");
  EXPECT_EQ(link_path(-7, "de"), "/api/country/-7/vless?client=4&kf=kv1&home=de");
  EXPECT_EQ(subscription_path(std::nullopt), "/api/subscription?client=4");
}

TEST(ApiRequestTextTest, InviteCodeFromTheImageName) {
  // One character over the longest accepted code; the 32-character one below is still taken.
  const std::string long_code(33, 'a');
  const std::string longest(32, 'a');
  struct Case {
    std::optional<std::string> appimage;
    // The code starts after the first marker in the file name and ends at the first dot, so
    // "Kuvo-invite-a-b.c-invite-zzz" gives "a-b". A marker in a folder name does not count.
    std::string path;
    bool from_image;
  } cases[] = {
      {"/home/u/Kuvo-invite-ABC_1.AppImage", "/api/invite/pending?invite=ABC_1", true},
      {"/x/Kuvo-invite-ABC_1", "/api/invite/pending?invite=ABC_1", true},
      {"/x/Kuvo-invite-a-b.c-invite-zzz", "/api/invite/pending?invite=a-b", true},
      {"/x/Kuvo-invite-" + longest + ".AppImage", "/api/invite/pending?invite=" + longest, true},
      {"/x/Kuvo-invite-" + long_code + ".AppImage", "/api/invite/pending", false},
      {"/x/Kuvo-invite-.AppImage", "/api/invite/pending", false},
      {"/x/Kuvo-invite-", "/api/invite/pending", false},
      {"/x-invite-ABC/Kuvo.AppImage", "/api/invite/pending", false},
      {"/x/Kuvo.AppImage", "/api/invite/pending", false},
      {std::nullopt, "/api/invite/pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appimage.value_or("(unset)"));
    // A null pointer stands for an unset variable, the form in which getenv reports one.
    const auto path = pending_invite_path(invite_code_of_image(c.appimage ? c.appimage->c_str() : nullptr));
    EXPECT_EQ(path.path, c.path);
    EXPECT_EQ(path.from_image, c.from_image);
  }
}

}  // namespace
}  // namespace kuvo_client
