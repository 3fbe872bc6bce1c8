#pragma once
// The receive side of one HTTP/2 stream read as a byte stream. It queues up to about
// 1 MiB ahead of the reader and grants credit for up to 1 MiB before the bytes are read,
// so a stream's window rarely limits a download; past that, credit follows reading,
// once per finished chunk.
#include <deque>
#include <memory>

#include "kuvo-transport/h2/h2_stream_port.h"

namespace kuvo_transport {

inline constexpr std::uint64_t kReadAheadLimit = 1048575;
inline constexpr std::uint64_t kEarlyCreditCap = 1048576;

class H2ReadHalf final : public PollRead {
 public:
  explicit H2ReadHalf(std::shared_ptr<H2RecvPort> recv) : recv_(std::move(recv)) {}

  Poll<std::size_t> poll_read(std::span<std::uint8_t> buffer, const Waker& waker) override;

  std::uint64_t buffered() const { return buffered_; }
  std::uint64_t unreleased() const { return unreleased_; }
  std::uint64_t released_ahead() const { return released_ahead_; }

 private:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
  };
  void release(std::uint64_t n);

  std::shared_ptr<H2RecvPort> recv_;
  std::deque<Chunk> chunks_;
  std::uint64_t buffered_ = 0;
  std::uint64_t unreleased_ = 0;
  std::uint64_t released_ahead_ = 0;
  bool at_eof_ = false;
};

}  // namespace kuvo_transport
