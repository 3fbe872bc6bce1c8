#pragma once
// What one naive connection has moved, fed by the byte stream beneath HTTP/2: counts,
// per-second windows for telling a bulk transfer from a quiet connection, and the
// smoothed round-trip time. Everything is a relaxed atomic: the bridge writes, the pool
// and the driver read, nobody locks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kuvo_transport::naive {

// Milliseconds since the process base plus one; 0 = never.
using Stamp = std::uint64_t;

inline constexpr std::uint32_t kRttMaxSampleMs = 60000;

struct ConnActivity {
  struct Direction {
    std::atomic<Stamp> window_start{0};
    std::atomic<std::uint64_t> window_bytes{0};
    std::atomic<std::uint64_t> prev_window_bytes{0};
    std::atomic<Stamp> last_ms{0};
  };

  explicit ConnActivity(std::shared_ptr<std::atomic<Stamp>> client_last_receive)
      : client_last_receive(std::move(client_last_receive)) {}

  std::shared_ptr<std::atomic<Stamp>> client_last_receive;  // shared by the whole client
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<Stamp> first_receive_ms{0};
  Direction recv;
  Direction send;
  std::atomic<std::uint32_t> rtt_ms{0};

  void on_receive(std::uint64_t n, Stamp now);
  void on_send(std::uint64_t n, Stamp now);
  // Folds one round-trip sample in: rtt = (7 × rtt + sample) / 8, or the sample at first.
  void add_rtt_sample(std::chrono::milliseconds sample);
  // Raises the round-trip time to at least `ms` (at most a minute).
  void raise_rtt(std::uint64_t ms);
};

// Neither direction is in a bulk transfer.
bool is_quiet(const ConnActivity& activity, Stamp now);

}  // namespace kuvo_transport::naive
