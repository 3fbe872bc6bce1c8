#pragma once
// Padding frames of a naive stream: the first eight writes and the first eight reads of
// each direction travel as [payload length][padding length][payload][zeros] so that
// the sizes of a connection's opening exchange do not show. Afterwards bytes pass
// through unchanged. Both sides work on a poll stream they are handed at each call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kuvo-transport/h2/poll.h"

namespace kuvo_transport::naive {

inline constexpr std::uint64_t kPaddedFrames = 8;
inline constexpr std::size_t kMaxFramePayload = 32768;
inline constexpr std::array<std::uint64_t, 11> kPaddingBuckets = {256,  512,  1024, 1460,  2048, 2920,
                                                                  4096, 5840, 8192, 11680, 16384};

// Type 1 has a one-byte padding length (three-byte header), type 2 a two-byte one.
enum class PaddingType : std::uint8_t { Type1, Type2 };

class PaddedWriter {
 public:
  // `seed` must be odd (a zero state would draw zeros forever).
  PaddedWriter(PaddingType type, std::uint64_t seed);

  // Takes up to one frame's payload of `bytes`; after "not ready" the caller offers the
  // same bytes again, and the pending frame is finished first.
  Poll<std::size_t> poll_write(PollWrite& inner, std::span<const std::uint8_t> bytes, const Waker& waker);
  // Finishes a frame left half-written; ready at once when none is pending.
  Poll<void> poll_flush(PollWrite& inner, const Waker& waker);

  std::uint64_t scale() const { return scale_; }
  std::uint64_t frames_written() const { return frames_written_; }

 private:
  std::uint64_t draw();
  std::uint64_t type2_padding(std::uint64_t len, std::uint64_t r) const;

  PaddingType type_;
  std::uint64_t scale_ = 1000;
  std::vector<std::uint8_t> frame_;
  std::uint64_t frames_written_ = 0;
  std::size_t flushed_ = 0;
  std::size_t frame_payload_ = 0;
  std::uint64_t rng_;
};

class PaddedReader {
 public:
  explicit PaddedReader(PaddingType type) : header_size_(type == PaddingType::Type1 ? 3 : 4) {}

  // Payload bytes at the start of `buffer`; 0 with a non-empty buffer = end of stream.
  Poll<std::size_t> poll_read(PollRead& inner, std::span<std::uint8_t> buffer, const Waker& waker);

 private:
  enum class State : std::uint8_t { Header, Payload, Padding, PassThrough };
  State after_frame() const { return frames_read_ < kPaddedFrames ? State::Header : State::PassThrough; }

  State state_ = State::Header;
  std::array<std::uint8_t, 4> header_buf_{};
  std::uint64_t count_ = 0;
  std::uint64_t pending_padding_ = 0;
  std::uint64_t frames_read_ = 0;
  std::uint64_t header_size_;
};

}  // namespace kuvo_transport::naive
