#pragma once
// A strict reader for the small JSON records that programs exchange line by line: one
// object of named fields, or an array of the same fields in their order. A key given
// twice is an error (a tree would keep only the last value), a field takes only values
// of its own type (5.0 is no integer), and nothing but white space may follow the value.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kuvo_common {

// Any JSON value kept as compact text with its keys in the order and number written, so
// that a later reader of its own can still see a key given twice.
struct JsonText {
  std::string text = "null";

  friend bool operator==(const JsonText&, const JsonText&) = default;
};

// A field and where its value goes; a field not given keeps what its target holds.
struct RecordField {
  std::string_view name;
  // A signed field takes any integer in its range; a double field takes any number
  // (an integer too), so that 1 and 1.0 read alike.
  std::variant<std::string*, bool*, std::uint64_t*, std::int64_t*, double*, JsonText*> target;
};

struct RecordShape {
  std::string_view expected;  // the whole value, e.g. "a request object or array"
  std::string_view items;     // what the array form holds, e.g. "texts"
};

// Reads `text` into the fields' targets, or gives the reader's description of the fault.
// Keys other than the fields' names are skipped, whatever their values hold.
std::expected<void, std::string> read_record(std::string_view text, RecordShape shape,
                                             std::span<const RecordField> fields);

// One input line of such records: U+FEFF marks at the start and white space at both
// ends are dropped.
std::string_view record_line_body(std::string_view line);

}  // namespace kuvo_common
