/*
 * Checks both ends of a ping: the target text made from a server's share link, and the reading of
 * the answer into one value per target, with -1 for a failure.
 */
#include <gtest/gtest.h>

#include "src/core/locations/ping_targets.h"

namespace kuvo_client {
namespace {

TEST(PingTargets, FromShareLinks) {
  // A target is host:port/sni. A cdn value replaces the host and sets port 443, which also stands
  // in for a missing or unusable port. The host follows the last @, the part after # is cut off
  // first, and keys are case-sensitive, so SNI is ignored.
  const struct {
    const char* link;
    std::optional<std::string> target;
  } cases[] = {
      {"vless://user@H:8443?type=tcp&sni=S#name", "H:8443/S"},
      {"vless://user@H:8443?cdn=C&sni=S", "C:443/C"},
      {"vless://u@[2001:db8::1]:8443?sni=S", "2001:db8::1:8443/S"},
      {"vless://u@H?sni=S", "H:443/S"},
      {"vless://u@H:+80/?sni=S", "H:80/S"},
      {"vless://u@H:99999?sni=S", "H:443/S"},
      {"vless://u@H:+?sni=S", "H:443/S"},
      {"vless://u@H:-1?sni=S", "H:443/S"},
      {"vless://u@H:8443", "H:8443/"},
      {"vless://u@H:8443?SNI=S&sni= T ", "H:8443/T"},
      {"vless://a@b@H:1?sni=S#x?sni=Z", "H:1/S"},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(ping_target(c.link), c.target);
  }
}

TEST(PingTargets, AnswersArePaddedAndCheckedPerValue) {
  using V = std::vector<std::int64_t>;
  // The count is a minimum: short answers are filled up with -1, longer ones are kept.
  EXPECT_EQ(ping_values({{"ms", {35, -1}}}, "", 3), (V{35, -1, -1}));
  EXPECT_EQ(ping_values({{"ms", {35, "x", 1.5, nullptr}}}, "", 2), (V{35, -1, -1, -1}));
  // Too large for a signed 64-bit value, so it is a failure and not a wrapped number.
  EXPECT_EQ(ping_values({{"ms", {18446744073709551615ULL}}}, "", 1), (V{-1}));
  // An error text outweighs the values that came with it.
  EXPECT_EQ(ping_values({{"ms", {35}}}, "ядро не запущено", 2), (V{-1, -1}));
  EXPECT_EQ(ping_values(nullptr, "", 2), (V{-1, -1}));
  EXPECT_EQ(ping_values({{"ms", "35"}}, "", 1), (V{-1}));
}

}  // namespace
}  // namespace kuvo_client
