/*
 * Tracks outgoing bytes by stream offset. data_ begins at base_, sent_end_ separates sent bytes
 * from new ones, and lost_ and acked_ mark ranges of the sent part. take draws from lost_ or
 * advances sent_end_, on_lost puts ranges back, and on_acked lets the front be freed. The FIN has
 * its own flags because it occupies no offset.
 */
#include "kuvo-quic/send_buffer.h"

#include <algorithm>

namespace kuvo_quic {
namespace {

// Acknowledged bytes at the front are freed in runs of at least this many, so a long
// transfer does not move its buffer for every packet.
constexpr std::uint64_t kFreeRun = 64 * 1024;

}  // namespace

void SendBuffer::append(std::span<const std::uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::optional<SendChunk> SendBuffer::take(std::size_t max_length, std::uint64_t new_data_limit) {
  SendChunk chunk;
  std::uint64_t length = 0;
  if (auto lost = lost_.first_from(0)) {
    chunk.offset = lost->first;
    // Only the first lost range is used, and what does not fit stays queued: [100, 300) with room
    // for 150 sends [100, 250) and leaves [250, 300). new_data_limit plays no part, as these bytes
    // were counted when first sent.
    length = std::min<std::uint64_t>(lost->second - lost->first, max_length);
    lost_.erase(chunk.offset, chunk.offset + length);
    chunk.retransmission = true;
  } else {
    chunk.offset = sent_end_;
    // Raising the limit to at least sent_end_ keeps the subtraction below from wrapping when the
    // given limit is lower than what already went out.
    const std::uint64_t limit = std::min(end_offset(), std::max(new_data_limit, sent_end_));
    length = std::min<std::uint64_t>(limit - sent_end_, max_length);
    if (length == 0 && !(fin_pending() && sent_end_ == *fin_offset_)) return std::nullopt;
    sent_end_ += length;
  }
  const std::uint64_t end = chunk.offset + length;
  // The FIN travels on a chunk that ends exactly at the final offset, which may be an empty one.
  if (fin_pending() && end == *fin_offset_ && (chunk.retransmission || sent_end_ == end)) {
    chunk.fin = true;
    fin_sent_ = true;
    fin_lost_ = false;
  }
  if (length == 0 && !chunk.fin) return std::nullopt;
  chunk.data = std::span<const std::uint8_t>(data_).subspan(static_cast<std::size_t>(chunk.offset - base_),
                                                            static_cast<std::size_t>(length));
  return chunk;
}

bool SendBuffer::has_pending(std::uint64_t new_data_limit) const {
  if (!lost_.empty()) return true;
  if (sent_end_ < std::min(end_offset(), new_data_limit)) return true;
  return fin_pending() && sent_end_ == *fin_offset_;
}

void SendBuffer::on_acked(std::uint64_t offset, std::uint64_t length, bool fin) {
  acked_.insert(offset, offset + length);
  lost_.erase(offset, offset + length);
  if (fin) {
    fin_acked_ = true;
    fin_lost_ = false;
  }
  free_acked_prefix();
}

void SendBuffer::on_lost(std::uint64_t offset, std::uint64_t length, bool fin) {
  const std::uint64_t end = offset + length;
  lost_.insert(offset, end);
  // Some of a lost packet's bytes may have been acknowledged through another packet. Losing [0,
  // 100) with [40, 60) acknowledged queues [0, 40) and [60, 100).
  for (const auto& [start, stop] : acked_.ranges()) {
    if (start >= end) break;
    if (stop > offset) lost_.erase(std::max(start, offset), std::min(stop, end));
  }
  // Bytes below base_ are gone from data_, and take subtracts base_ from the chunk's offset.
  lost_.erase(0, base_);
  if (fin && !fin_acked_) fin_lost_ = true;
}

void SendBuffer::requeue_unacked() { on_lost(base_, sent_end_ - base_, fin_sent_); }

std::uint64_t SendBuffer::acked_prefix() const {
  auto first = acked_.first_from(0);
  if (first && first->first <= base_) return std::max(first->second, base_);
  return base_;
}

void SendBuffer::free_acked_prefix() {
  const std::uint64_t prefix = acked_prefix();
  // A short acknowledged prefix waits, unless it reaches the end of the data, when the whole
  // buffer can be emptied.
  if (prefix - base_ < kFreeRun && prefix != end_offset()) return;
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(prefix - base_));
  base_ = prefix;
}

}  // namespace kuvo_quic
