#pragma once
// A value kept by the strict reader as text, read as one typed value: how the records
// read members that are optional (null) or required (absent).
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kuvo-common/json/record_reader.h"
#include "src/core/records/record_error.h"

namespace kuvo_client {

// Put into a kept value before reading: still there afterwards means the key was absent.
inline constexpr std::string_view kAbsentValue = "";

template <typename T>
std::expected<T, RecordError> read_value(const kuvo_common::JsonText& kept, std::string_view name) {
  T value{};
  const kuvo_common::RecordField fields[] = {{name, &value}};
  const std::string wrapped = fmt::format("[{}]", kept.text);
  if (auto read = kuvo_common::read_record(wrapped, {"a value", "values"}, fields); !read)
    return std::unexpected(RecordError{read.error()});
  return value;
}

}  // namespace kuvo_client
