#pragma once
// Bytes relayed by one instance, counted by its flows and read by the counters endpoint.
#include <atomic>
#include <cstdint>

namespace kuvo_core {

// Both 0 at the start.
struct TrafficTotals {
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
};

}  // namespace kuvo_core
