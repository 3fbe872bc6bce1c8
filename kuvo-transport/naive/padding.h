#pragma once
// Padding frames of a naive stream: the first eight writes and the first eight reads of
// each direction travel as [payload length][padding length][payload][zeros] so that
// the sizes of a connection's opening exchange do not show. Afterwards bytes pass
// through unchanged. Both are byte codecs: the stream moves the bytes, they only say
// what to send and what of the arrived bytes is payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

  // Whether writes still go out as frames (a frame is still pending, or fewer than eight
  // were made); afterwards bytes go out as they are.
  bool framing() const { return !pending().empty() || frames_written_ < kPaddedFrames; }
  // Frames up to one frame's payload of `bytes`, which pending() then holds; returns the
  // payload taken. Only while framing() and nothing is pending.
  std::size_t frame(std::span<const std::uint8_t> bytes);
  // The part of the current frame not sent yet.
  std::span<const std::uint8_t> pending() const { return std::span(frame_).subspan(sent_); }
  // `n` bytes of pending() went out. Once the frame is all sent: its payload length.
  std::optional<std::size_t> sent(std::size_t n);

  std::uint64_t scale() const { return scale_; }
  std::uint64_t frames_written() const { return frames_written_; }

 private:
  std::uint64_t draw();
  std::uint64_t type2_padding(std::uint64_t len, std::uint64_t r) const;

  PaddingType type_;
  std::uint64_t scale_ = 1000;
  std::vector<std::uint8_t> frame_;
  std::uint64_t frames_written_ = 0;
  std::size_t sent_ = 0;
  std::size_t frame_payload_ = 0;
  std::uint64_t rng_;
};

class PaddedReader {
 public:
  explicit PaddedReader(PaddingType type) : header_size_(type == PaddingType::Type1 ? 3 : 4) {}

  // Whether arriving bytes are still frames; afterwards they are all payload.
  bool framing() const { return state_ != State::PassThrough; }
  // Takes the bytes that arrived and moves their payload to the front, in place; returns
  // the payload's length (0 when they held only headers and padding).
  std::size_t decode(std::span<std::uint8_t> bytes);
  // Whether the stream may end here: between frames or inside a header (the peer ended
  // its framing early); inside a payload or its padding the end is unexpected.
  bool may_end() const { return state_ == State::Header || state_ == State::PassThrough; }
  // The stream ended: from now on reads pass through (and find the end).
  void ended() { state_ = State::PassThrough; }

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
