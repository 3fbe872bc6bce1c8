/*
 * Feeds JSON texts to parse_request, comparing the whole Request for the accepted ones and asking
 * only for a refusal from the rest. Absent fields are expected as id 0, an empty method and null
 * parameters, and parameters are compared as JSON text, so a repeated key inside them must
 * survive.
 */
#include "core/src/rpc/request.h"

#include <gtest/gtest.h>

namespace kuvocore {
namespace {

TEST(ParseRequest, ObjectAndArrayFormsWithTheirDefaults) {
  const struct {
    std::string_view text;
    Request request;
  } cases[] = {
      {R"({"id":7,"method":"ping","params":null})", {7, "ping", {"null"}}},
      {R"([7,"ping",null])", {7, "ping", {"null"}}},
      {R"({"method":"ping","extra":{"a":1,"a":2}})", {0, "ping", {"null"}}},
      {R"({"id":5})", {5, "", {"null"}}},
      {R"([5])", {5, "", {"null"}}},
      {"[]", {0, "", {"null"}}},
      {R"({"id":18446744073709551615,"method":"ping"})", {18446744073709551615u, "ping", {"null"}}},
      {R"({"params":{"targets":["a",1,"b"]},"method":"ping_nodes","id":1})",
       {1, "ping_nodes", {R"({"targets":["a",1,"b"]})"}}},
      // A key given twice inside the parameters is for the method to judge.
      {R"({"id":2,"method":"connect","params":{"link":"a","link":"b"}})",
       {2, "connect", {R"({"link":"a","link":"b"})"}}},
      {R"([3,"connect",["vless://x","selected"]])", {3, "connect", {R"(["vless://x","selected"])"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = parse_request(c.text);
    // The next line dereferences the result, so an error has to end the test here.
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(*request, c.request);
  }
}

TEST(ParseRequest, RejectsWhatIsNoRequest) {
  // The id limit is 2^64 - 1: 18446744073709551615 parses in the test above, and one more must be
  // refused here, not wrapped to 0. The ids 5.0 and 1e2 are whole numbers in value, yet their
  // notation alone rules them out.
  for (std::string_view text : {
           R"({"id":1,"id":1,"method":"ping"})",
           R"({"id":1,"method":"ping","method":"ping"})",
           R"({"id":-1,"method":"ping"})",
           R"({"id":1.5,"method":"ping"})",
           R"({"id":5.0,"method":"ping"})",
           R"({"id":1e2,"method":"ping"})",
           R"({"id":18446744073709551616,"method":"ping"})",
           R"({"id":"1","method":"ping"})",
           R"({"id":1,"method":7})",
           R"({"id":1,"method":"ping"} x)",
           R"({"id":1,"method":"ping"}{"id":2})",
           R"([1,"ping",null,4])",
           R"("ping")",
           "null",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_request(text).has_value());
  }
}

}  // namespace
}  // namespace kuvocore
