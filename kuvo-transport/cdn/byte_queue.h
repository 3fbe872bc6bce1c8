#pragma once
// A FIFO of bytes over one vector: append at the back, consume at the front. The
// consumed prefix is dropped lazily, so taking bytes off the front costs no move each
// time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kuvo_transport::cdn {

class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> view() const { return std::span(bytes_).subspan(head_); }

  void append(std::span<const std::uint8_t> more) {
    if (head_ > 0 && head_ >= bytes_.size() / 2) compact();
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  // Drops the first `count` bytes (at most size()).
  void consume(std::size_t count) {
    head_ += std::min(count, size());
    if (head_ == bytes_.size()) clear();
  }
  // Copies up to out.size() bytes from the front into `out` and consumes them.
  std::size_t take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size());
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), n, out.begin());
    consume(n);
    return n;
  }
  void clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  void compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

}  // namespace kuvo_transport::cdn
