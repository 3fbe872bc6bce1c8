/*
 * Holds a stream's bytes as separate chunks with absolute stream offsets. Appended bytes are
 * offered by unsent, passed over by written and freed by acknowledged.
 */
#include "tests/quic_peer/send_buffer.h"

namespace quic_peer {

void SendBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  chunks_.emplace_back(bytes.begin(), bytes.end());
  end_ += bytes.size();
}

std::size_t SendBuffer::unsent(std::span<ngtcp2_vec> out) const {
  std::size_t filled = 0;
  std::uint64_t chunk_start = cursor_start_;
  for (std::size_t i = cursor_; i < chunks_.size() && filled < out.size(); ++i) {
    const auto& chunk = chunks_[i];
    // After written(3) on chunks of 2 and 4 bytes the cursor chunk starts at 2, so skip is 1 and 3
    // bytes are offered.
    const std::size_t skip = written_ > chunk_start ? written_ - chunk_start : 0;
    if (skip < chunk.size()) {
      out[filled++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
    }
    chunk_start += chunk.size();
  }
  return filled;
}

void SendBuffer::written(std::size_t count) {
  written_ += count;
  while (cursor_ < chunks_.size() && cursor_start_ + chunks_[cursor_].size() <= written_) {
    cursor_start_ += chunks_[cursor_].size();
    ++cursor_;
  }
}

void SendBuffer::acknowledged(std::uint64_t offset) {
  // A partly acknowledged chunk stays whole, and one not fully written is never freed.
  while (cursor_ > 0 && base_ + chunks_.front().size() <= offset) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
    --cursor_;
  }
}

}  // namespace quic_peer
