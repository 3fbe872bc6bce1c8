/*
 * Checks how names are escaped for a query URL and how an address is picked out of a JSON answer,
 * with malformed bodies giving an empty string.
 */
#include "core/src/resolvers/doh_answer.h"

#include <gtest/gtest.h>

namespace kuvocore {
namespace {

TEST(PercentEncode, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(percent_encode("node-1.example_x~y"), "node-1.example_x~y");
  // The é is two bytes in UTF-8, C3 A9, and each is escaped on its own.
  EXPECT_EQ(percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  EXPECT_EQ(percent_encode(std::string("\x00\xff", 2)), "%00%FF");
}

TEST(DohAnswer, FirstARecordWithAnIpv4Text) {
  struct Case {
    std::string_view body;
    std::string_view expected;
  };
  // Records are passed over until one has the number 1 as its type and valid IPv4 data; the string
  // "1" does not count.
  const Case cases[] = {
      {R"({"Status":0,"Answer":[{"name":"n.","type":5,"data":"x.cdn."},{"type":1,"data":"203.0.113.7"}]})",
       "203.0.113.7"},
      {R"({"Answer":[{"data":"203.0.113.1"},{"type":1,"data":"203.0.113.2"}]})",
       "203.0.113.2"},  // type absent: 0
      {R"({"Answer":[{"type":1,"data":"not-an-ip"},{"type":1,"data":"203.0.113.3"}]})", "203.0.113.3"},
      {R"({"Answer":[{"type":1}]})", ""},
      {R"({"Answer":[]})", ""},
      {R"({"Status":3})", ""},
      {R"([{"type":1,"data":"203.0.113.4"}])", ""},
      {R"({"Answer":{"type":1,"data":"203.0.113.5"}})", ""},
      {R"({"Answer":[{"type":"1","data":"203.0.113.6"}]})", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(doh_answer(c.body), c.expected) << c.body;
}

}  // namespace
}  // namespace kuvocore
