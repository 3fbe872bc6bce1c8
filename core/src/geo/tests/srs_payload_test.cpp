/*
 * Checks which byte strings pass as an SRS payload and which names pass as rule-set files. The
 * payload cases are built in memory: a four-byte head, then raw bytes or a real zlib stream from
 * the helpers below, so the size limit can be probed to the exact byte. The name cases compare
 * whole strings and lists, so the order of the results counts too.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "core/src/geo/rule_set_names.h"
#include "core/src/geo/srs_payload.h"
#include "kuvo-common/srs_limits.h"

namespace kuvocore::geo {
namespace {

using kuvo_common::kSrsMaxBody;

// compressBound gives the worst-case size, so the buffer cannot be too short. compress2 then
// overwrites `size` with the real length, and the resize drops the zero bytes left behind the
// stream.
std::string zlib_of(const std::string& body) {
  uLongf size = compressBound(body.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
            body.size(), 9);
  out.resize(size);
  return out;
}

std::string compressed_file(const std::string& body) { return std::string("SRS\x01", 4) + zlib_of(body); }

TEST(SrsPayload, HeaderAndBodyRules) {
  const std::string stream = zlib_of("rules");
  // The fourth byte holds flags: 0x01 announces a zlib stream, 0x80 alone a body taken as it is. A
  // reserved bit is refused even with a valid stream behind it. The limit counts the body without
  // the head, so 4 + kSrsMaxBody raw bytes still pass.
  const struct {
    const char* what;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"4 bytes", std::string("SRS\x80", 4), false},
      {"uncompressed with one byte", std::string("SRS\x80x", 5), true},
      {"wrong magic", std::string("SRT\x80x", 5), false},
      {"reserved bit 0x04", std::string("SRS\x04", 4) + stream, false},
      {"reserved bit 0x40", std::string("SRS\x41", 4) + stream, false},
      {"zlib stream", std::string("SRS\x01", 4) + stream, true},
      {"truncated zlib stream", std::string("SRS\x01", 4) + stream.substr(0, stream.size() - 3), false},
      {"not zlib", std::string("SRS\x01garbage!", 11), false},
      {"stream of nothing", compressed_file(""), false},
      {"uncompressed at the engine's limit", std::string("SRS\x80", 4) + std::string(kSrsMaxBody, 'a'), true},
      {"uncompressed past the engine's limit", std::string("SRS\x80", 4) + std::string(kSrsMaxBody + 1, 'a'),
       false},
      {"inflates to the engine's limit", compressed_file(std::string(kSrsMaxBody, 'a')), true},
      {"inflates past the engine's limit", compressed_file(std::string(kSrsMaxBody + 1, 'a')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_srs_payload(c.bytes), c.accepted) << c.what;
}

TEST(SrsPayload, ABombIsRefusedWithoutHoldingItsOutput) {
  // 64 MiB of zeros in about 64 KiB: refused once the count passes the limit.
  const std::string bomb = compressed_file(std::string(64u << 20, '\0'));
  // Keeps the case meaningful: the input itself must stay small, so that only its inflated size
  // can be the reason for the refusal.
  ASSERT_LT(bomb.size(), 128u * 1024);
  EXPECT_FALSE(check_srs_payload(bomb));
}

TEST(RuleSetNames, FileNameTest) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"geosite-.srs", true},   {"geoip-.srs", true},    {"geoip-ru.srs", true}, {"geosite-ru.SRS", false},
      {"geoip-r u.srs", false}, {"geoip-RU.srs", false}, {"geoipru.srs", false}, {"geosite-a.b.srs", false},
      {"other-ru.srs", false},  {"geoip-ru", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rule_set_file_name(c.name), c.accepted) << c.name;
  // The longest name accepted is 6 + 74 + 4 = 84 characters; one more is refused.
  EXPECT_TRUE(is_rule_set_file_name("geoip-" + std::string(74, 'a') + ".srs"));
  EXPECT_FALSE(is_rule_set_file_name("geoip-" + std::string(75, 'a') + ".srs"));
}

TEST(RuleSetNames, ServiceAndCountryFiles) {
  // A name that does not fit is left out without failing the list: a capital, a dot, 65 characters
  // or none at all. 64 characters still fit.
  const std::vector<std::string> services = {
      "youtube", "Bad", "a.b", std::string(64, 'x'), std::string(65, 'x'), ""};
  EXPECT_EQ(service_rule_set_files(services),
            (std::vector<std::string>{"geosite-youtube.srs", "geosite-" + std::string(64, 'x') + ".srs"}));

  // cn names a geosite set, by does not; unknown and capitalised codes are skipped.
  const std::vector<std::string> countries = {"zz", "cn", "CN", "by"};
  EXPECT_EQ(country_rule_set_files(countries),
            (std::vector<std::string>{"geoip-cn.srs", "geosite-cn.srs", "geoip-by.srs"}));
  EXPECT_EQ(base_rule_set_files(), (std::vector<std::string>{"geosite-category-ru.srs", "geoip-ru.srs"}));
}

}  // namespace
}  // namespace kuvocore::geo
