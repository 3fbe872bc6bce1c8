#pragma once
// Reassembly of one stream's (or one space's CRYPTO stream's) received bytes: frames
// arrive in any order and may overlap; each byte is kept once, and the reader takes
// them in order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "kuvo-quic/range_set.h"

namespace kuvo_quic {

class RecvBuffer {
 public:
  // Keeps the bytes of [offset, offset + data.size()) not held or read yet.
  void insert(std::uint64_t offset, std::span<const std::uint8_t> data);

  // Copies up to out.size() in-order bytes; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  // The in-order bytes ready now, as one contiguous run (the first held piece).
  std::span<const std::uint8_t> peek() const;
  void consume(std::size_t count);
  // Forgets everything held: a reset or a stream nobody reads.
  void discard_all();

  std::uint64_t read_offset() const { return read_offset_; }
  // The end of the in-order bytes held.
  std::uint64_t readable_end() const { return received_.end_of_run(read_offset_); }
  // The highest offset any frame reached.
  std::uint64_t highest() const { return highest_; }
  // Bytes held beyond what was read, in order or not.
  std::uint64_t buffered() const { return buffered_; }

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> pieces_;  // disjoint, all at or above read_offset_
  RangeSet received_;
  std::uint64_t read_offset_ = 0;
  std::uint64_t highest_ = 0;
  std::uint64_t buffered_ = 0;
};

}  // namespace kuvo_quic
