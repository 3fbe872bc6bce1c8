/*
 * Feeds JSON texts to read_connect_params and checks the ConnectParams or the error text that
 * comes back. Each test walks a table of cases. Accepted texts are compared with whole params, so
 * a field the text leaves out must come back with its default. Refused texts are matched by a
 * fragment of the message, which leaves its other wording free to change.
 */
#include "core/src/connect/connect_params.h"

#include <gtest/gtest.h>

namespace kuvocore::connect {
namespace {

// Keyed and positional forms mix at both levels: each app is written one way in the first text and
// the other way in the second. By position the order is link, mode, apps, sites, reload, and
// within an app the name, then exe_path.
TEST(ReadConnectParams, ObjectAndArrayForms) {
  const ConnectParams full{
      "vless://x", "selected", {{"App", "/opt/app/app"}, {"", "/usr/bin/b"}}, {"a.com", "10.0.0.0/8"}, true};
  // Unknown keys are skipped even when they repeat, as "x" does inside "other". An empty app still
  // counts: [[],{}] gives two blank apps, not an empty list.
  const struct {
    std::string_view text;
    ConnectParams params;
  } cases[] = {
      {R"({"link":"vless://x","mode":"selected","apps":[{"name":"App","exe_path":"/opt/app/app"},["","/usr/bin/b"]],)"
       R"("sites":["a.com","10.0.0.0/8"],"reload":true})",
       full},
      {R"(["vless://x","selected",[["App","/opt/app/app"],{"exe_path":"/usr/bin/b"}],["a.com","10.0.0.0/8"],true])",
       full},
      {"{}", {}},
      {"[]", {}},
      {R"({"link":"k","other":{"x":1,"x":2},"apps":[{"exe_path":"/a","icon":"i"}]})",
       {"k", "", {{"", "/a"}}, {}, false}},
      {R"({"apps":[[],{}],"sites":[]})", {"", "", {{}, {}}, {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto params = read_connect_params(c.text);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(params.has_value()) << params.error();
    EXPECT_EQ(*params, c.params);
  }
}

// A null is a wrong type, not an absent field, and positions in messages count from 1, so the null
// in ["a.com",null] is element 2.
TEST(ReadConnectParams, Faults) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"null", "invalid type: null"},
      {R"("text")", "invalid type: string"},
      {"7", "invalid type: integer"},
      {R"({"link":1})", "invalid type: integer, expected a string for `link`"},
      {R"({"reload":"yes"})", "invalid type: string, expected a boolean for `reload`"},
      {R"({"link":"a","link":"b"})", "duplicate field `link`"},
      {R"({"apps":null})", "invalid type: null, expected a sequence for `apps`"},
      {R"({"apps":{"exe_path":"/a"}})", "invalid type: map, expected a sequence for `apps`"},
      {R"({"apps":[1]})", "invalid type: integer"},
      {R"({"apps":[{"exe_path":7}]})", "invalid type: integer, expected a string for `exe_path`"},
      {R"({"apps":[{"name":"a"},{"exe_path":"/a","exe_path":"/b"}]})",
       "duplicate field `exe_path` in element 2"},
      {R"({"apps":[["a","/a","x"]]})", "invalid length"},
      {R"({"sites":"a.com"})", "invalid type: string, expected a sequence for `sites`"},
      {R"({"sites":["a.com",null]})", "invalid type: null, expected a string for element 2 of `sites`"},
      {R"(["k","m",[],[],true,"extra"])", "invalid length"},
      {R"([1])", "invalid type: integer, expected a string for element 1"},
      {R"({"link":"k"} x)", "expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto params = read_connect_params(c.text);
    ASSERT_FALSE(params.has_value());
    EXPECT_NE(params.error().find(c.error), std::string::npos) << params.error();
  }
}

}  // namespace
}  // namespace kuvocore::connect
