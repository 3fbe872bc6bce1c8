/*
 * Turns overlapping, out-of-order frames into a plain byte sequence. insert trims a frame to the
 * parts that are new and stores them as disjoint pieces, peek shows the first piece only when it
 * begins at the read offset, and consume moves that offset on, so read is a loop over those two.
 * received_ also keeps the ranges already read, while pieces_ holds only bytes still waiting.
 */
#include "kuvo-quic/recv_buffer.h"

#include <algorithm>
#include <cstring>

namespace kuvo_quic {

void RecvBuffer::insert(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const std::uint64_t end = offset + data.size();
  highest_ = std::max(highest_, end);
  // Starting no lower than read_offset_ drops bytes already read. With [5, 8) held, a frame for
  // [3, 10) stores [3, 5), jumps to 8, then stores [8, 10).
  std::uint64_t cursor = std::max(offset, read_offset_);
  while (cursor < end) {
    if (received_.contains(cursor)) {
      cursor = received_.end_of_run(cursor);
      continue;
    }
    auto next = received_.first_from(cursor);
    const std::uint64_t stop = next ? std::min(next->first, end) : end;
    auto piece =
        data.subspan(static_cast<std::size_t>(cursor - offset), static_cast<std::size_t>(stop - cursor));
    pieces_.emplace(cursor, std::vector<std::uint8_t>(piece.begin(), piece.end()));
    buffered_ += piece.size();
    received_.insert(cursor, stop);
    cursor = stop;
  }
}

std::span<const std::uint8_t> RecvBuffer::peek() const {
  if (pieces_.empty() || pieces_.begin()->first != read_offset_) return {};
  return pieces_.begin()->second;
}

void RecvBuffer::consume(std::size_t count) {
  while (count > 0 && !pieces_.empty() && pieces_.begin()->first == read_offset_) {
    auto node = pieces_.extract(pieces_.begin());
    std::vector<std::uint8_t>& bytes = node.mapped();
    const std::size_t taken = std::min(count, bytes.size());
    read_offset_ += taken;
    buffered_ -= taken;
    count -= taken;
    // A map key cannot be changed in place, so the extracted node is rekeyed to the new read
    // offset and put back.
    if (taken < bytes.size()) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      node.key() = read_offset_;
      pieces_.insert(std::move(node));
    }
  }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto run = peek();
    if (run.empty()) break;
    const std::size_t n = std::min(run.size(), out.size() - done);
    std::memcpy(out.data() + done, run.data(), n);
    done += n;
    consume(n);
  }
  return done;
}

void RecvBuffer::discard_all() {
  read_offset_ = std::max(read_offset_, readable_end());
  pieces_.clear();
  buffered_ = 0;
}

}  // namespace kuvo_quic
