/*
 * Checks how one input line is read as a command and how the engine reacts to it.
 * read_command_line has three outcomes: no value for a blank line, a Command, or an error text.
 * handle_command_line turns a reload into its config path and any other command or fault into a
 * protocol status line with a matching warning. Tables of cases drive the tests, and the last one
 * points descriptor 1 at a temporary file to see the line itself.
 */
#include "kuvo-engine/command.h"

#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-engine/tests/captured_fd.h"

namespace kuvoengine {
namespace {

struct Case {
  std::string line;
  std::optional<Command> command;  // when the line reads as one
  std::string error_part = {};     // else a part of the fault's description
};

// Blank covers ASCII white space, one or more leading byte order marks and Unicode spaces such as
// U+3000 and U+2029. These give an empty outer optional, which is not an error.
TEST(ReadCommandLine, BlankLinesAreIgnored) {
  for (std::string_view line :
       {"", "   ", "\t\r\n", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF  ", "\u3000 \u2029"}) {
    EXPECT_FALSE(read_command_line(line).has_value()) << line;
  }
}

// An object takes its keys in any order along with unknown ones; an array is positional, command
// first and path second. A missing field reads as an empty string, so {} is a Command here and not
// a fault. A key repeated at the top level is a fault even when unknown, like `x`, while the
// repeated `cmd` inside the nested `extra` object is let through.
TEST(ReadCommandLine, FormsAndFaults) {
  const Case cases[] = {
      {R"({"cmd":"reload","config":"/etc/k.json"})", Command{"reload", "/etc/k.json"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF {\"cmd\":\"reload\"}\r\n", Command{"reload", ""}},  // marks, CRLF
      {R"(  {"config":"/a","extra":{"cmd":1,"cmd":[null]},"cmd":"reload"}  )", Command{"reload", "/a"}},
      {R"({"cmd":"Reload"})", Command{"Reload", ""}},
      {"{}", Command{"", ""}},
      {R"(["reload","/b"])", Command{"reload", "/b"}},
      {R"(["reload"])", Command{"reload", ""}},
      {"[]", Command{"", ""}},
      {R"({"cmd":"я\u0000"})", Command{std::string("я\0", 3), ""}},
      {R"({"cmd":"reload","cmd":"reload"})", std::nullopt, "duplicate field `cmd`"},
      {R"({"x":1,"config":"a","x":2})", std::nullopt, "duplicate field `x`"},
      {R"({"cmd":null})", std::nullopt, "invalid type: null, expected a string for `cmd`"},
      {R"({"config":5})", std::nullopt, "invalid type: integer, expected a string for `config`"},
      {R"({"cmd":["reload"]})", std::nullopt, "invalid type: sequence, expected a string for `cmd`"},
      {R"({"cmd":{}})", std::nullopt, "invalid type: map, expected a string for `cmd`"},
      {R"(["reload",null])", std::nullopt, "invalid type: null, expected a string for element 2"},
      {R"(["reload","/a","x"])", std::nullopt, "at most 2"},
      {R"([["reload"]])", std::nullopt, "invalid type: sequence"},
      {R"("reload")", std::nullopt, "invalid type: string, expected a command object or array"},
      {"42", std::nullopt, "invalid type: integer"},
      {"null", std::nullopt, "invalid type: null"},
      {"true", std::nullopt, "invalid type: boolean"},
      {R"({"cmd":"reload")", std::nullopt, "parse error"},
      {R"({"cmd":"reload"} x)", std::nullopt, "expected end of input"},
      {R"({"cmd":"reload"}{})", std::nullopt, "expected end of input"},
      {"{\"cmd\":\"\xff\"}", std::nullopt, "parse error"},
      {"reload", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Two layers: the outer optional tells a blank line from the rest, the inner expected holds
    // the command or the fault, hence the double dereference below.
    const auto read = read_command_line(c.line);
    ASSERT_TRUE(read.has_value());
    if (c.command) {
      ASSERT_TRUE(read->has_value()) << read->error();
      EXPECT_EQ(**read, *c.command);
    } else {
      ASSERT_FALSE(read->has_value());
      EXPECT_NE(read->error().find(c.error_part), std::string::npos) << read->error();
      // nlohmann starts its exception texts with such a prefix; the description must come without
      // it.
      EXPECT_FALSE(read->error().starts_with("[json.exception")) << read->error();
    }
  }
}

// An empty path differs from no value: ["reload"] returns "", whereas {} returns nothing and is
// reported as a request that was not understood.
TEST(HandleCommandLine, ReloadOrProtocolLine) {
  struct Step {
    std::string line;
    std::optional<std::string> reload;
    std::string status;  // the line written, if any
    std::string warn;
  };
  const Step steps[] = {
      {"", std::nullopt, "", ""},
      {R"({"cmd":"reload","config":"/c.json","v":2})", "/c.json", "", ""},
      {R"(["reload"])", "", "", ""},
      {"{}", std::nullopt, R"({"error":"непонятная просьба: ","kind":"protocol","ok":false})",
       "непонятная просьба: "},
      {R"({"cmd":"stop"})", std::nullopt,
       R"({"error":"непонятная просьба: stop","kind":"protocol","ok":false})", "непонятная просьба: stop"},
      {R"({"cmd":"reload","cmd":"x"})", std::nullopt,
       R"({"error":"строка не разобралась: duplicate field `cmd`","kind":"protocol","ok":false})",
       "строка не разобралась: duplicate field `cmd`"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    kuvo_common::LogCapture log;
    testing::CapturedFd out(1);
    EXPECT_EQ(handle_command_line(s.line), s.reload);
    // Giving descriptor 1 back here keeps the failure output of the checks below out of the
    // captured file, which stays open for text().
    out.restore();
    EXPECT_EQ(out.text(), s.status.empty() ? "" : s.status + "\n");
    const auto lines = log.lines();
    if (s.warn.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, kuvo_common::LogLevel::Warn);
      EXPECT_EQ(lines[0].message, s.warn);
    }
  }
}

}  // namespace
}  // namespace kuvoengine
