// The service's request reader: any line gives a request, a fault text or nothing; the
// parameters of a request are valid JSON, and the request written back reads the same.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/rpc/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string_view body = kuvo_common::record_line_body(line);
  if (body.empty()) return 0;
  const auto request = kuvocore::parse_request(body);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  if (!nlohmann::json::accept(request->params.text)) std::abort();
  const std::string method = nlohmann::json(request->method).dump();
  const std::string again =
      fmt::format(R"({{"params":{},"method":{},"id":{}}})", request->params.text, method, request->id);
  const auto reread = kuvocore::parse_request(again);
  if (!reread || *reread != *request) std::abort();
  return 0;
}
