/*
 * Cuts the buffered stream at its length fields, one record per call, so a caller repeats next()
 * until it gives nullopt.
 */
#include "kuvo-transport/cdn/record_cutter.h"

#include <string>

#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/record.h"

namespace kuvo_transport::cdn {

kuvo_common::EngineResult<std::optional<std::vector<std::uint8_t>>> RecordCutter::next() {
  const auto bytes = buffer_.view();
  if (bytes.size() < 3) return std::nullopt;
  const std::size_t length_field = (std::size_t{bytes[0]} << 16) | (std::size_t{bytes[1]} << 8) | bytes[2];
  // Tested before completeness, so an oversized record is refused without waiting for its bytes.
  if (length_field > kMaxLengthField) {
    return std::unexpected(kuvo_common::EngineError::protocol(std::string(kTextTooLong)));
  }
  if (bytes.size() < length_field + 3) return std::nullopt;
  std::vector<std::uint8_t> record(bytes.begin(),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(length_field + 3));
  // Must follow the copy, since `bytes` views this queue.
  buffer_.consume(record.size());
  return record;
}

}  // namespace kuvo_transport::cdn
