#pragma once
// A byte ring over memory the caller owns (the packet path maps it per connection).
// Data occupies [head, head + len) modulo the capacity; reads and writes may wrap.
// Writes at an offset beyond the data let the receive side park out-of-order bytes
// in place until the gap fills.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kuvo_tun::tcpip {

// At most two contiguous pieces (the second is empty unless the range wraps).
struct RingRegions {
  std::span<std::uint8_t> first;
  std::span<std::uint8_t> second;
  std::size_t size() const { return first.size() + second.size(); }
};

class RingBuffer {
 public:
  RingBuffer() = default;
  explicit RingBuffer(std::span<std::uint8_t> storage) : storage_(storage) {}

  std::size_t capacity() const { return storage_.size(); }
  std::size_t len() const { return len_; }
  std::size_t free() const { return storage_.size() - len_; }
  bool empty() const { return len_ == 0; }

  // Appends up to free() bytes; returns how many were taken.
  std::size_t enqueue(std::span<const std::uint8_t> data);
  // Copies up to out.size() bytes from the head out and drops them.
  std::size_t dequeue(std::span<std::uint8_t> out);
  // Drops n bytes from the head (n <= len()).
  void consume(std::size_t n);

  // Copies bytes starting `offset` bytes after the head without dropping them.
  std::size_t read_at(std::size_t offset, std::span<std::uint8_t> out) const;
  // Writes bytes starting `offset` bytes after the head, within capacity, without
  // changing len(); returns how many fit.
  std::size_t write_at(std::size_t offset, std::span<const std::uint8_t> data);
  // Marks n bytes after the data as written (n <= free()).
  void commit(std::size_t n);

  // Direct access: the queued bytes, and the free space after them.
  RingRegions data_regions();
  RingRegions free_regions();

 private:
  RingRegions regions(std::size_t start, std::size_t n);

  std::span<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace kuvo_tun::tcpip
