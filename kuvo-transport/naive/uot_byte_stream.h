#pragma once
// The CONNECT stream of a UDP flow as the datagram frame codec sees it: a write hands
// the whole of its bytes to the padded writer and leaves nothing half-written in it, so
// a datagram never waits for the next one. `Stream` is the naive stream (read_some,
// write_some, flush and shutdown as NaiveStream has them).
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>

#include "kuvo-common/io_error.h"
#include "kuvo-common/runtime/byte_stream.h"

namespace kuvo_transport::naive {

template <class Stream>
class UotByteStream final : public kuvo_common::runtime::ByteStream {
 public:
  explicit UotByteStream(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    co_return co_await stream_->read_some(buffer);
  }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    auto taken = co_await stream_->write_some(bytes);
    if (!taken) co_return taken;
    // The padded writer may keep the end of a frame back until the next write; a
    // datagram must leave now.
    if (auto flushed = co_await stream_->flush(); !flushed)
      co_return std::unexpected(std::move(flushed.error()));
    co_return taken;
  }
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override {
    co_return co_await stream_->shutdown();
  }

 private:
  std::shared_ptr<Stream> stream_;
};

}  // namespace kuvo_transport::naive
