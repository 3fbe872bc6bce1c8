#pragma once
// A client request: {"id":…,"method":…,"params":…} or the array of the three.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kuvo-common/json/record_reader.h"

namespace kuvocore {

struct Request {
  std::uint64_t id = 0;
  std::string method;
  // Kept as written, so that a method's own reader still sees a key given twice.
  kuvo_common::JsonText params;

  friend bool operator==(const Request&, const Request&) = default;
};

// The reader's description of the fault when `text` is no request.
std::expected<Request, std::string> parse_request(std::string_view text);

}  // namespace kuvocore
