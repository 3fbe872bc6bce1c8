#include "kuvo-transport/naive/padding.h"

#include <algorithm>
#include <cstring>

#include "kuvo-transport/naive/xorshift.h"

namespace kuvo_transport::naive {

namespace {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

// Type 2 cuts the first three medium writes to 35-65 % so their sizes vary too.
constexpr std::uint64_t kCutFrames = 3;
constexpr std::uint64_t kCutMin = 2048;
constexpr std::uint64_t kCutMax = 6144;
// Above this a type-2 payload gets only a random byte of padding, no bucket.
constexpr std::uint64_t kBucketedMax = 6140;
constexpr std::uint64_t kPaddingFloor = 256;
constexpr std::size_t kScratch = 256;

void put_u16(std::vector<std::uint8_t>& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

PaddedWriter::PaddedWriter(PaddingType type, std::uint64_t seed) : type_(type), rng_(seed) {
  if (type_ == PaddingType::Type2) scale_ = 800 + ((draw() >> 32) % 451);
}

std::uint64_t PaddedWriter::draw() { return xorshift64star_draw(rng_); }

std::uint64_t PaddedWriter::type2_padding(std::uint64_t len, std::uint64_t r) const {
  if (len > kBucketedMax) return r >> 56;
  const std::uint64_t h = len + 4;
  std::size_t i = 0;
  while (i + 1 < kPaddingBuckets.size() && kPaddingBuckets[i] * scale_ / 1000 < h) ++i;
  if (i + 1 < kPaddingBuckets.size() && r % 4 == 0) ++i;
  const std::uint64_t target = kPaddingBuckets[i] * scale_ / 1000;
  return std::min(std::max(h / 2, kPaddingFloor), target + ((r >> 8) % 64) - h);
}

Poll<void> PaddedWriter::poll_flush(PollWrite& inner, const Waker& waker) {
  while (flushed_ < frame_.size()) {
    auto taken = inner.poll_write(std::span(frame_).subspan(flushed_), waker);
    if (!taken) return std::nullopt;
    if (!*taken) return std::unexpected(taken->error());
    if (**taken == 0) return std::unexpected(IoError::of_kind(IoErrorKind::WriteZero));
    flushed_ += **taken;
  }
  frame_.clear();
  flushed_ = 0;
  return std::expected<void, IoError>{};
}

Poll<std::size_t> PaddedWriter::poll_write(PollWrite& inner, std::span<const std::uint8_t> bytes,
                                           const Waker& waker) {
  if (flushed_ < frame_.size()) {
    auto done = poll_flush(inner, waker);
    if (!done) return std::nullopt;
    if (!*done) return std::unexpected(done->error());
    return std::exchange(frame_payload_, 0);
  }
  if (frames_written_ >= kPaddedFrames) return inner.poll_write(bytes, waker);

  std::uint64_t len = std::min(bytes.size(), kMaxFramePayload);
  frame_.clear();
  std::uint64_t padding = 0;
  if (type_ == PaddingType::Type2) {
    if (frames_written_ < kCutFrames && len >= kCutMin && len <= kCutMax) {
      len = len * (35 + ((draw() >> 40) % 31)) / 100;
    }
    padding = type2_padding(len, draw());
    put_u16(frame_, len);
    put_u16(frame_, padding);
  } else {
    padding = draw() >> 56;
    put_u16(frame_, len);
    frame_.push_back(static_cast<std::uint8_t>(padding));
  }
  frame_.insert(frame_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
  frame_.resize(frame_.size() + padding, 0);
  ++frames_written_;
  frame_payload_ = len;
  flushed_ = 0;

  auto done = poll_flush(inner, waker);
  if (!done) return std::nullopt;
  if (!*done) return std::unexpected(done->error());
  return std::exchange(frame_payload_, 0);
}

Poll<std::size_t> PaddedReader::poll_read(PollRead& inner, std::span<std::uint8_t> buffer,
                                          const Waker& waker) {
  for (;;) {
    switch (state_) {
      case State::PassThrough: return inner.poll_read(buffer, waker);
      case State::Header: {
        auto got = inner.poll_read(std::span(header_buf_).subspan(count_, header_size_ - count_), waker);
        if (!got || !*got) return got;
        if (**got == 0) {
          state_ = State::PassThrough;
          return std::size_t{0};
        }
        count_ += **got;
        if (count_ < header_size_) continue;
        const std::uint64_t payload = (std::uint64_t{header_buf_[0]} << 8) | header_buf_[1];
        const std::uint64_t padding = header_size_ == 3
                                          ? std::uint64_t{header_buf_[2]}
                                          : (std::uint64_t{header_buf_[2]} << 8) | header_buf_[3];
        ++frames_read_;
        count_ = 0;
        if (payload > 0) {
          state_ = State::Payload;
          count_ = payload;
          pending_padding_ = padding;
        } else if (padding > 0) {
          state_ = State::Padding;
          count_ = padding;
        } else {
          state_ = after_frame();
        }
        continue;
      }
      case State::Payload: {
        const std::size_t want = std::min<std::uint64_t>(buffer.size(), count_);
        if (want == 0) return std::size_t{0};
        auto got = inner.poll_read(buffer.first(want), waker);
        if (!got || !*got) return got;
        if (**got == 0) return std::unexpected(IoError::of_kind(IoErrorKind::UnexpectedEof));
        count_ -= **got;
        if (count_ == 0) {
          if (pending_padding_ > 0) {
            state_ = State::Padding;
            count_ = std::exchange(pending_padding_, 0);
          } else {
            state_ = after_frame();
          }
        }
        return got;
      }
      case State::Padding: {
        std::array<std::uint8_t, kScratch> scratch;
        auto got =
            inner.poll_read(std::span(scratch).first(std::min<std::uint64_t>(count_, kScratch)), waker);
        if (!got || !*got) return got;
        if (**got == 0) return std::unexpected(IoError::of_kind(IoErrorKind::UnexpectedEof));
        count_ -= **got;
        if (count_ == 0) state_ = after_frame();
        continue;
      }
    }
  }
}

}  // namespace kuvo_transport::naive
