#pragma once
// Poll-style byte stream operations, as the HTTP/2 stream halves and the padding layer
// over them speak: an answer now, or "not ready" with a waker kept to call when it
// is worth polling again. The flow task turns them into awaits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "kuvo-common/io_error.h"

namespace kuvo_transport::naive {

using Waker = std::function<void()>;

// nullopt = not ready (the waker is registered).
template <class T>
using Poll = std::optional<std::expected<T, kuvo_common::IoError>>;

class PollRead {
 public:
  virtual ~PollRead() = default;
  // Bytes placed at the start of `buffer`; 0 with a non-empty buffer = end of stream.
  virtual Poll<std::size_t> poll_read(std::span<std::uint8_t> buffer, const Waker& waker) = 0;
};

class PollWrite {
 public:
  virtual ~PollWrite() = default;
  // How many bytes of `bytes` were taken; 0 only for an empty input.
  virtual Poll<std::size_t> poll_write(std::span<const std::uint8_t> bytes, const Waker& waker) = 0;
  virtual Poll<void> poll_shutdown(const Waker& waker) = 0;
};

}  // namespace kuvo_transport::naive
