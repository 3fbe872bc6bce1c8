/*
 * Queues arrived payloads, then serves a read from the front chunk alone. Credit for a byte goes
 * back at most once, either on arrival or after reading.
 */
#include "kuvo-transport/h2/h2_read_half.h"

#include <algorithm>
#include <cstring>

namespace kuvo_transport {

void H2ReadHalf::release(std::uint64_t n) {
  // A failed release leaves nothing to do: the stream's failure reaches the reader
  // through its next poll.
  if (n > 0) (void)recv_->release_capacity(n);
}

Poll<std::size_t> H2ReadHalf::poll_read(std::span<std::uint8_t> buffer, const Waker& waker) {
  while (buffered_ <= kReadAheadLimit && !at_eof_) {
    auto event = recv_->poll_data(waker);
    if (!event) break;
    if (auto* error = std::get_if<H2Error>(&*event)) return std::unexpected(h2_error_to_io(*error));
    if (std::holds_alternative<H2RecvPort::EndOfStream>(*event)) {
      at_eof_ = true;
      break;
    }
    auto& bytes = std::get<std::vector<std::uint8_t>>(*event);
    const std::uint64_t w = bytes.size();
    // A queued empty chunk would make a read return 0, which means end of stream.
    if (w == 0) continue;
    if (released_ahead_ <= kReadAheadLimit) {
      // With 1040000 ahead and 16384 arriving, 8576 are credited now; the check above keeps the
      // difference positive.
      const std::uint64_t early = std::min(w, kEarlyCreditCap - released_ahead_);
      if (recv_->release_capacity(early)) released_ahead_ += early;
    }
    buffered_ += w;
    chunks_.push_back({std::move(bytes), 0});
  }

  if (!chunks_.empty()) {
    Chunk& front = chunks_.front();
    const std::size_t n = std::min(buffer.size(), front.bytes.size() - front.pos);
    if (n > 0) std::memcpy(buffer.data(), front.bytes.data() + front.pos, n);
    front.pos += n;
    buffered_ -= n;
    // Reading uses up early credit first: 10000 read with 4000 ahead leaves 6000 owed until the
    // chunk is finished.
    const std::uint64_t m = std::min<std::uint64_t>(released_ahead_, n);
    released_ahead_ -= m;
    unreleased_ += n - m;
    if (front.pos == front.bytes.size()) {
      recv_->recycle(std::move(front.bytes));
      chunks_.pop_front();
      release(std::exchange(unreleased_, 0));
    }
    return n;
  }
  if (at_eof_) {
    release(std::exchange(unreleased_, 0));
    return std::size_t{0};
  }
  // Only reached after poll_data had nothing, so the port holds the waker.
  return std::nullopt;
}

}  // namespace kuvo_transport
