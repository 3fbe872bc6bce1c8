/*
 * Maps offsets counted from the head onto the storage and copies through the resulting one or two
 * pieces. The readers, the writers and the direct-access calls all get their wrap handling from
 * regions(). enqueue() is write_at() at the end of the data plus a longer len_, and dequeue() is
 * read_at() at offset 0 plus consume(). Bytes that write_at() places past the data stay invisible
 * to read_at() until commit() extends len_ over them.
 */
#include "kuvo-tun/tcpip/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace kuvo_tun::tcpip {

// Callers keep n within the capacity, so the second piece cannot run past the storage. With
// capacity 8, start 14 and n 5, start becomes 6, the first piece is bytes 6 to 7 and the second is
// bytes 0 to 2.
RingRegions RingBuffer::regions(std::size_t start, std::size_t n) {
  const std::size_t cap = storage_.size();
  if (cap == 0 || n == 0) return {};
  start %= cap;
  const std::size_t first = std::min(n, cap - start);
  return {storage_.subspan(start, first), storage_.subspan(0, n - first)};
}

RingRegions RingBuffer::data_regions() { return regions(head_, len_); }
RingRegions RingBuffer::free_regions() { return regions(head_ + len_, free()); }

std::size_t RingBuffer::write_at(std::size_t offset, std::span<const std::uint8_t> data) {
  // Keeps the subtraction below from wrapping, and also ends the call for a ring without storage.
  if (offset >= capacity()) return 0;
  const std::size_t n = std::min(data.size(), capacity() - offset);
  if (n == 0) return 0;  // an empty span may have no storage: memcpy must not see it
  auto r = regions(head_ + offset, n);
  std::memcpy(r.first.data(), data.data(), r.first.size());
  if (!r.second.empty()) std::memcpy(r.second.data(), data.data() + r.first.size(), r.second.size());
  return n;
}

std::size_t RingBuffer::read_at(std::size_t offset, std::span<std::uint8_t> out) const {
  if (offset >= len_) return 0;
  const std::size_t n = std::min(out.size(), len_ - offset);
  if (n == 0) return 0;
  // The cast only reaches the non-const regions(), which computes spans and changes no member; the
  // bytes are then only read.
  auto r = const_cast<RingBuffer*>(this)->regions(head_ + offset, n);
  std::memcpy(out.data(), r.first.data(), r.first.size());
  if (!r.second.empty()) std::memcpy(out.data() + r.first.size(), r.second.data(), r.second.size());
  return n;
}

void RingBuffer::commit(std::size_t n) { len_ += std::min(n, free()); }

std::size_t RingBuffer::enqueue(std::span<const std::uint8_t> data) {
  const std::size_t n = write_at(len_, data.first(std::min(data.size(), free())));
  len_ += n;
  return n;
}

void RingBuffer::consume(std::size_t n) {
  n = std::min(n, len_);
  len_ -= n;
  // The head never jumps back to 0 when the ring empties: out-of-order bytes may be
  // parked beyond the data and must keep their place.
  if (capacity() != 0) head_ = (head_ + n) % capacity();
}

std::size_t RingBuffer::dequeue(std::span<std::uint8_t> out) {
  const std::size_t n = read_at(0, out);
  // Consumes what was actually copied, which is less than out.size() when the ring holds fewer
  // bytes.
  consume(n);
  return n;
}

}  // namespace kuvo_tun::tcpip
