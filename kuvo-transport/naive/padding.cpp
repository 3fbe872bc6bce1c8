/*
 * Builds outgoing padding frames in one buffer and strips headers and padding from arriving bytes
 * in place. On the writing side, frame() fills the buffer, the caller sends what pending() shows
 * and reports progress through sent(), and the next frame may be built once sent() has returned a
 * payload length. The reader is a state machine that keeps its position between calls, so a frame
 * may be split at any byte. Neither class does I/O.
 */
#include "kuvo-transport/naive/padding.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kuvo-transport/naive/xorshift.h"

namespace kuvo_transport::naive {

namespace {

// Type 2 cuts the first three medium writes to 35-65 % so their sizes vary too.
constexpr std::uint64_t kCutFrames = 3;
constexpr std::uint64_t kCutMin = 2048;
constexpr std::uint64_t kCutMax = 6144;
// Above this a type-2 payload gets only a random byte of padding, no bucket.
constexpr std::uint64_t kBucketedMax = 6140;
constexpr std::uint64_t kPaddingFloor = 256;

void put_u16(std::vector<std::uint8_t>& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

PaddedWriter::PaddedWriter(PaddingType type, std::uint64_t seed) : type_(type), rng_(seed) {
  // The remainder is 0 to 450, so the scale is 800 to 1250 thousandths. It is drawn once, which
  // keeps one writer's bucket sizes consistent from frame to frame.
  if (type_ == PaddingType::Type2) scale_ = 800 + ((draw() >> 32) % 451);
}

std::uint64_t PaddedWriter::draw() { return xorshift64star_draw(rng_); }

std::uint64_t PaddedWriter::type2_padding(std::uint64_t len, std::uint64_t r) const {
  if (len > kBucketedMax) return r >> 56;
  const std::uint64_t h = len + 4;
  std::size_t i = 0;
  while (i + 1 < kPaddingBuckets.size() && kPaddingBuckets[i] * scale_ / 1000 < h) ++i;
  // About one frame in four goes one bucket higher than it needs.
  if (i + 1 < kPaddingBuckets.size() && r % 4 == 0) ++i;
  const std::uint64_t target = kPaddingBuckets[i] * scale_ / 1000;
  // With a payload of 1000 and scale 1000, h is 1004, the bucket is 1024 and the padding is 20 to
  // 83, under the cap of 502. The subtraction cannot wrap: h is at most 6144 here, and even at
  // scale 800 the 8192 bucket gives 6553.
  return std::min(std::max(h / 2, kPaddingFloor), target + ((r >> 8) % 64) - h);
}

std::size_t PaddedWriter::frame(std::span<const std::uint8_t> bytes) {
  std::uint64_t len = std::min(bytes.size(), kMaxFramePayload);
  frame_.clear();
  std::uint64_t padding = 0;
  if (type_ == PaddingType::Type2) {
    if (frames_written_ < kCutFrames && len >= kCutMin && len <= kCutMax) {
      // A 4000-byte payload cut to 50 % leaves 2000. The caller learns of the cut from the return
      // value and must offer the rest again.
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
  sent_ = 0;
  return len;
}

std::optional<std::size_t> PaddedWriter::sent(std::size_t n) {
  // The clamp keeps sent_ inside frame_, which pending() relies on when it takes its subspan.
  sent_ = std::min(sent_ + n, frame_.size());
  if (sent_ < frame_.size()) return std::nullopt;
  frame_.clear();
  sent_ = 0;
  return frame_payload_;
}

// Payload can be moved within the same buffer because the write position never passes the read
// position. For type 1, the bytes 00 02 01 AA BB 00 yield AA BB at the front and a result of 2.
std::size_t PaddedReader::decode(std::span<std::uint8_t> bytes) {
  std::size_t at = 0;       // next byte to look at
  std::size_t payload = 0;  // payload bytes gathered at the front
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    switch (state_) {
      case State::PassThrough:
        if (payload != at) std::memmove(bytes.data() + payload, bytes.data() + at, left);
        return payload + left;
      case State::Header: {
        // A header may arrive in pieces, so header_buf_ and count_ carry over to the next call.
        const std::size_t n = std::min<std::uint64_t>(left, header_size_ - count_);
        std::memcpy(header_buf_.data() + count_, bytes.data() + at, n);
        at += n;
        count_ += n;
        if (count_ < header_size_) break;
        const std::uint64_t len = (std::uint64_t{header_buf_[0]} << 8) | header_buf_[1];
        const std::uint64_t padding = header_size_ == 3
                                          ? std::uint64_t{header_buf_[2]}
                                          : (std::uint64_t{header_buf_[2]} << 8) | header_buf_[3];
        ++frames_read_;
        count_ = 0;
        if (len > 0) {
          state_ = State::Payload;
          count_ = len;
          // count_ now tracks the payload, so the padding length has to wait here until the
          // payload is through.
          pending_padding_ = padding;
        } else if (padding > 0) {
          state_ = State::Padding;
          count_ = padding;
        } else {
          state_ = after_frame();
        }
        break;
      }
      case State::Payload: {
        const std::size_t n = std::min<std::uint64_t>(left, count_);
        if (payload != at) std::memmove(bytes.data() + payload, bytes.data() + at, n);
        payload += n;
        at += n;
        count_ -= n;
        if (count_ == 0) {
          if (pending_padding_ > 0) {
            state_ = State::Padding;
            count_ = std::exchange(pending_padding_, 0);
          } else {
            state_ = after_frame();
          }
        }
        break;
      }
      case State::Padding: {
        const std::size_t n = std::min<std::uint64_t>(left, count_);
        at += n;
        count_ -= n;
        if (count_ == 0) state_ = after_frame();
        break;
      }
    }
  }
  return payload;
}

}  // namespace kuvo_transport::naive
