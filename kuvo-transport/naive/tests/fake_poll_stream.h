#pragma once
// Scripted poll streams for the padding and half tests: a sink that takes as many bytes
// as it is allowed, and a source that hands out queued pieces one per read.
#include <algorithm>
#include <cstring>
#include <deque>
#include <variant>
#include <vector>

#include "kuvo-transport/h2/poll.h"

namespace kuvo_transport::naive::testing {

struct FakeSink final : PollWrite {
  std::vector<std::uint8_t> bytes;   // everything taken
  std::size_t allowance = SIZE_MAX;  // bytes it will still take before "not ready"
  bool take_zero = false;
  int wakers = 0;

  Poll<std::size_t> poll_write(std::span<const std::uint8_t> in, const Waker&) override {
    if (take_zero) return std::size_t{0};
    if (in.empty()) return std::size_t{0};
    if (allowance == 0) {
      ++wakers;
      return std::nullopt;
    }
    const std::size_t n = std::min(allowance, in.size());
    allowance -= n;
    bytes.insert(bytes.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Poll<void> poll_shutdown(const Waker&) override { return std::expected<void, kuvo_common::IoError>{}; }
};

struct NotReady {};
struct Eof {};
using Piece = std::variant<std::vector<std::uint8_t>, NotReady, Eof>;

struct FakeSource final : PollRead {
  std::deque<Piece> pieces;

  Poll<std::size_t> poll_read(std::span<std::uint8_t> out, const Waker&) override {
    if (pieces.empty() || std::holds_alternative<Eof>(pieces.front())) return std::size_t{0};
    if (std::holds_alternative<NotReady>(pieces.front())) {
      pieces.pop_front();
      return std::nullopt;
    }
    auto& front = std::get<std::vector<std::uint8_t>>(pieces.front());
    const std::size_t n = std::min(out.size(), front.size());
    if (n > 0) std::memcpy(out.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) pieces.pop_front();
    return n;
  }
};

}  // namespace kuvo_transport::naive::testing
