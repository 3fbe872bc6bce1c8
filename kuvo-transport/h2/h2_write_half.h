#pragma once
// The send side of one HTTP/2 stream written as a byte stream: at most 16 KiB per
// write, sent as soon as any send capacity exists.
#include <memory>

#include "kuvo-transport/h2/h2_stream_port.h"

namespace kuvo_transport {

inline constexpr std::size_t kH2MaxWrite = 16384;

class H2WriteHalf final : public PollWrite {
 public:
  explicit H2WriteHalf(std::shared_ptr<H2SendPort> send) : send_(std::move(send)) {}

  Poll<std::size_t> poll_write(std::span<const std::uint8_t> bytes, const Waker& waker) override;
  // Sends the end of stream once; later calls succeed without sending.
  Poll<void> poll_shutdown(const Waker& waker) override;

 private:
  Poll<std::size_t> send(std::span<const std::uint8_t> bytes);

  std::shared_ptr<H2SendPort> send_;
  bool shut_ = false;
};

}  // namespace kuvo_transport
