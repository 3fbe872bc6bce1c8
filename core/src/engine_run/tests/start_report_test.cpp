/*
 * Checks how one line of JSON from the engine becomes a start report or a parse error, by running
 * a table of lines through the parser and comparing whole reports.
 */
#include "core/src/engine_run/start_report.h"

#include <gtest/gtest.h>

namespace kuvocore {
namespace {

TEST(StartReport, ReadsTheEngineStatusForms) {
  struct Case {
    std::string_view line;
    std::optional<StartReport> report;  // nothing: a parse error
  };
  // Absent fields become false or empty text. An array is read by position as ok, kind, error; it
  // may be shorter but not longer. Unknown keys are ignored even when repeated, whereas a repeated
  // known key, a value of the wrong type or text after the document is an error.
  const std::vector<Case> cases = {
      {R"({"ok":true})", StartReport{true, "", ""}},
      {R"({"error":"нет","kind":"config","ok":false})", StartReport{false, "config", "нет"}},
      {R"({"kind":"stopped","ok":true,"extra":[1]})", StartReport{true, "stopped", ""}},
      {R"({"code":9,"kind":"restriction","ok":true})", StartReport{true, "restriction", ""}},
      {R"({})", StartReport{false, "", ""}},
      {R"([true,"k","e"])", StartReport{true, "k", "e"}},
      {R"([false])", StartReport{false, "", ""}},
      {R"({"extra":1,"extra":2})", StartReport{false, "", ""}},
      {R"([true,"k","e",1])", std::nullopt},
      {R"({"kind":"a","kind":"b"})", std::nullopt},
      {R"({"ok":"true"})", std::nullopt},
      {R"({"ok":true}{})", std::nullopt},
      {R"("ok")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the input line to failure messages, since the cases have no names.
    SCOPED_TRACE(c.line);
    const auto parsed = parse_start_report(c.line);
    if (c.report) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.report);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

}  // namespace
}  // namespace kuvocore
