#pragma once
// A bounded queue of whole datagrams (RFC 9221 frames' payloads), by their bytes: when a
// new one would overflow it, the oldest go first, since a late datagram is worth less
// than a fresh one and neither side ever waits for room.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace kuvo_quic {

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // Queues a copy; returns how many older datagrams were dropped to make room. One
  // larger than the whole queue is dropped itself (and counted).
  std::size_t push(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > capacity_) {
      ++dropped_;
      return 1;
    }
    std::size_t dropped = 0;
    while (bytes_ + datagram.size() > capacity_) {
      pop();
      ++dropped;
    }
    bytes_ += datagram.size();
    items_.emplace_back(datagram.begin(), datagram.end());
    dropped_ += dropped;
    return dropped;
  }
  std::optional<std::vector<std::uint8_t>> pop() {
    if (items_.empty()) return std::nullopt;
    std::vector<std::uint8_t> out = std::move(items_.front());
    items_.pop_front();
    bytes_ -= out.size();
    return out;
  }
  const std::vector<std::uint8_t>& front() const { return items_.front(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Datagrams dropped for room so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t capacity_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::deque<std::vector<std::uint8_t>> items_;
};

}  // namespace kuvo_quic
