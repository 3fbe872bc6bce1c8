/*
 * Checks read_record through small wrappers that bind fields to a struct and return either the
 * struct or the fault text. The read_record tests are tables of inputs, and each case runs under a
 * SCOPED_TRACE with its text, so a failure names the input. Faults are matched as substrings,
 * which leaves the parser's own wording and positions free. The line trimming has a test of its
 * own at the end.
 */
#include "kuvo-common/json/record_reader.h"

#include <gtest/gtest.h>

#include <optional>

namespace kuvo_common {
namespace {

// A record with one field of every kind, as a request or a status line has them.
struct Record {
  // These defaults are what a field missing from the input keeps, and the expected records count
  // on them: "[7]" must give id 7, an empty name, false and the kept text null.
  std::uint64_t id = 0;
  std::string name;
  bool ok = false;
  JsonText value;

  friend bool operator==(const Record&, const Record&) = default;
};

std::expected<Record, std::string> read(std::string_view text) {
  // The targets point into this local, which is returned only on success, so a half-filled record
  // never reaches a test.
  Record record;
  // The order matters: the array form assigns by position, so its second element is the name.
  const RecordField fields[] = {
      {"id", &record.id}, {"name", &record.name}, {"ok", &record.ok}, {"value", &record.value}};
  if (auto read = read_record(text, {"a record", "values"}, fields); !read)
    return std::unexpected(read.error());
  return record;
}

TEST(ReadRecord, ObjectAndArrayFormsAgree) {
  const struct {
    std::string_view text;
    Record record;
  } cases[] = {
      {R"({"id":18446744073709551615,"name":"я","ok":true,"value":{"a":[1,-2,2.50,"\u00e9\n"]}})",
       {18446744073709551615u, "я", true, {R"({"a":[1,-2,2.50,"é\n"]})"}}},
      {R"([18446744073709551615,"я",true,{"a":[1,-2,2.50,"\u00e9\n"]}])",
       {18446744073709551615u, "я", true, {R"({"a":[1,-2,2.50,"é\n"]})"}}},
      {R"({"other":{"id":1,"id":[2]},"id":7})", {7, "", false, {}}},
      {"[7]", {7, "", false, {}}},
      {"[]", {}},
      {" {} ", {}},
      // A key given twice inside a kept value reaches its own reader unchanged.
      {R"({"value":{"k":1,"k":{"x":[[],{}]}}})", {0, "", false, {R"({"k":1,"k":{"x":[[],{}]}})"}}},
      {R"({"value":[null,false,"",[]]})", {0, "", false, {R"([null,false,"",[]])"}}},
      {R"({"value":-0.0})", {0, "", false, {"-0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto record = read(c.text);
    // An ASSERT, because the next line dereferences the result and must not run without a value.
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, c.record);
  }
}

// 18446744073709551616 is one more than the largest unsigned 64-bit value; the parser then reports
// a floating point number, so the id field refuses it. The two inputs with text after the record
// fail although id was already assigned by then.
TEST(ReadRecord, Faults) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"id":1,"id":1})", "duplicate field `id`"},
      {R"({"x":1,"x":2})", "duplicate field `x`"},
      {R"({"id":-1})", "invalid type: negative integer, expected an unsigned 64-bit integer for `id`"},
      {R"({"id":1.5})", "invalid type: floating point number, expected an unsigned 64-bit integer for `id`"},
      {R"({"id":5.0})", "invalid type: floating point number"},
      {R"({"id":18446744073709551616})", "invalid type: floating point number"},
      {R"({"id":"5"})", "invalid type: string, expected an unsigned 64-bit integer for `id`"},
      {R"({"ok":1})", "invalid type: integer, expected a boolean for `ok`"},
      {R"({"name":{}})", "invalid type: map, expected a string for `name`"},
      {R"([1,null])", "invalid type: null, expected a string for element 2"},
      {R"([1,"a",true,null,5])", "invalid length, expected an array of at most 4 values"},
      {R"("text")", "invalid type: string, expected a record"},
      {"7", "invalid type: integer, expected a record"},
      {R"({"id":1} x)", "expected end of input"},
      {R"({"id":1}{})", "expected end of input"},
      {R"({"value":[1,2})", "parse error"},
      {"{\"name\":\"\xff\"}", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto record = read(c.text);
    ASSERT_FALSE(record.has_value());
    EXPECT_NE(record.error().find(c.error), std::string::npos) << record.error();
    EXPECT_FALSE(record.error().starts_with("[json.exception")) << record.error();
  }
}

// Signed and floating fields: every integer of the range, and any number for a double.
TEST(ReadRecord, SignedAndDoubleFields) {
  struct Numbers {
    std::int64_t id = 0;
    double scale = 0;
  };
  const auto read_numbers = [](std::string_view text) -> std::expected<Numbers, std::string> {
    Numbers numbers;
    const RecordField fields[] = {{"id", &numbers.id}, {"scale", &numbers.scale}};
    if (auto read = read_record(text, {"numbers", "numbers"}, fields); !read)
      return std::unexpected(read.error());
    return numbers;
  };
  // The lowest id arrives as a negative integer and the highest as an unsigned one, so both signed
  // paths are covered at their limits. 18446744073709551615 has no exact double; the input and the
  // expected literal round to the same value, which lets the test compare exactly.
  const struct {
    std::string_view text;
    std::int64_t id;
    double scale;
  } good[] = {
      {R"({"id":-9223372036854775808,"scale":1.1055119})", INT64_MIN, 1.1055119},
      {R"({"id":9223372036854775807,"scale":-2})", INT64_MAX, -2.0},
      {R"([0,18446744073709551615])", 0, 18446744073709551615.0},
      {R"({"scale":1e-3})", 0, 0.001},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const auto numbers = read_numbers(c.text);
    ASSERT_TRUE(numbers.has_value()) << numbers.error();
    EXPECT_EQ(numbers->id, c.id);
    EXPECT_EQ(numbers->scale, c.scale);
  }
  // 9223372036854775808 is one past the signed maximum but still a valid unsigned number, so the
  // fault says integer, not floating point number. 1.0 is refused for id even though its value is
  // whole.
  const struct {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {R"({"id":9223372036854775808})", "invalid type: integer, expected a signed 64-bit integer for `id`"},
      {R"({"id":1.0})", "invalid type: floating point number, expected a signed 64-bit integer for `id`"},
      {R"({"id":"1"})", "expected a signed 64-bit integer"},
      {R"({"scale":"1.5"})", "invalid type: string, expected a number for `scale`"},
      {R"({"scale":null})", "invalid type: null, expected a number for `scale`"},
      {R"({"scale":1,"scale":2})", "duplicate field `scale`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    const auto numbers = read_numbers(c.text);
    ASSERT_FALSE(numbers.has_value());
    EXPECT_NE(numbers.error().find(c.error), std::string::npos) << numbers.error();
  }
}

// The second line becomes empty because the ideographic space U+3000 counts as white space. In the
// third, the trailing mark stops the trim, so the space before it stays too.
TEST(RecordLineBody, DropsMarksAndWhiteSpace) {
  EXPECT_EQ(record_line_body("\xEF\xBB\xBF\xEF\xBB\xBF {\"a\":1}\r\n"), "{\"a\":1}");
  EXPECT_EQ(record_line_body("\xEF\xBB\xBF \u3000\n"), "");
  EXPECT_EQ(record_line_body("{} \xEF\xBB\xBF"), "{} \xEF\xBB\xBF");  // only leading marks go
}

}  // namespace
}  // namespace kuvo_common
