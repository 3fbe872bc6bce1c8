#pragma once
// Cuts a download body into whole records: bytes go in as they arrive, records come
// out once all their bytes are there. Bytes of an unfinished record never come out.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-transport/cdn/byte_queue.h"

namespace kuvo_transport::cdn {

class RecordCutter {
 public:
  void push(std::span<const std::uint8_t> bytes) { buffer_.append(bytes); }
  // The next whole record; nullopt while more bytes are needed; "cdn: запись длиннее
  // предела" for a length field above the limit (the stream cannot be cut after that).
  kuvo_common::EngineResult<std::optional<std::vector<std::uint8_t>>> next();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  ByteQueue buffer_;
};

}  // namespace kuvo_transport::cdn
