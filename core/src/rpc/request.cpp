/*
 * Turns one line's text into a Request by giving the record reader a table of names and
 * destinations.
 */
#include "core/src/rpc/request.h"

namespace kuvocore {

namespace {
constexpr kuvo_common::RecordShape kRequestShape{"a request object or array", "values"};
}

std::expected<Request, std::string> parse_request(std::string_view text) {
  Request request;
  // The array form follows this order, so [2,"b"] sets id and method; a member left out keeps its
  // default.
  const kuvo_common::RecordField fields[] = {
      {"id", &request.id}, {"method", &request.method}, {"params", &request.params}};
  if (auto read = kuvo_common::read_record(text, kRequestShape, fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return request;
}

}  // namespace kuvocore
