#pragma once
// Helpers for the persisted records: a JSON tree that refuses a key given twice (a plain
// parse keeps the last one), the body of a file without its byte-order mark, and the
// dump settings of the written files.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/records/record_error.h"

namespace kuvo_client {

// One JSON value with only white space around it; a duplicate key anywhere is an error.
std::expected<nlohmann::json, RecordError> parse_strict(std::string_view text);

// The file's bytes without a leading UTF-8 byte-order mark.
std::string_view without_byte_order_mark(std::string_view bytes);

// Pretty-printed with two blanks per level, non-ASCII as it is, invalid UTF-8 replaced.
std::string dump_pretty(const nlohmann::ordered_json& value);
// Without any white space.
std::string dump_compact(const nlohmann::json& value);

}  // namespace kuvo_client
