#pragma once
// One stream's outgoing bytes. ngtcp2 keeps pointers to stream data it sent until the
// data is acknowledged, so bytes stay where they are (in chunks that never move) until
// the acknowledged offset passes them.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace quic_peer {

class SendBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // Up to `out.size()` pieces of the bytes not yet written; how many were filled.
  std::size_t unsent(std::span<ngtcp2_vec> out) const;
  std::uint64_t unsent_size() const { return end_ - written_; }
  // `count` more bytes went into packets.
  void written(std::size_t count);
  // Every byte below `offset` is acknowledged.
  void acknowledged(std::uint64_t offset);
  std::uint64_t end() const { return end_; }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::uint64_t base_ = 0;  // stream offset of the first chunk
  std::uint64_t written_ = 0;
  // The chunk that holds the first unwritten byte, and its stream offset.
  std::size_t cursor_ = 0;
  std::uint64_t cursor_start_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace quic_peer
