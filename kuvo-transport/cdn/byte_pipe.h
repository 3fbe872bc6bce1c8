#pragma once
// An in-memory duplex byte pipe with a bounded buffer each way: one end is the cdn
// channel's stream as the naive connection sees it, the other belongs to the channel's
// pump. shutdown() ends the sending side (the peer reads the rest, then 0); an end
// dropped without shutdown() resets: the peer reads what was sent, then an error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "kuvo-common/io_error.h"
#include "kuvo-common/runtime/byte_stream.h"

namespace kuvo_transport::cdn {

inline constexpr std::size_t kPipeCapacity = 65536;  // bytes buffered each way

class PipeEnd final : public kuvo_common::runtime::ByteStream {
 public:
  struct Core;
  PipeEnd(std::shared_ptr<Core> core, int side);
  ~PipeEnd() override;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override;
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override;
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override;

  // Without waiting, for a task that serves several sources: nullopt when the call
  // would wait (nothing to read; no room to write).
  std::optional<std::expected<std::size_t, kuvo_common::IoError>> try_read(std::span<std::uint8_t> buffer);
  std::optional<std::expected<std::size_t, kuvo_common::IoError>> try_write(
      std::span<const std::uint8_t> bytes);
  void close_sending();
  // The other end was dropped without shutdown().
  bool peer_gone() const;
  // Readiness: resume when a try_read / try_write may have something to do.
  asio::awaitable<void> readable();
  asio::awaitable<void> writable();

 private:
  std::shared_ptr<Core> core_;
  int side_;
};

// Two connected ends, each buffering up to `capacity` bytes towards the other.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_byte_pipe(
    std::size_t capacity = kPipeCapacity);

}  // namespace kuvo_transport::cdn
