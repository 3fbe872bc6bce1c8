/*
 * Turns reports of bytes moved into stamps, totals and one-second windows, and judges from these
 * whether a connection is quiet. Receiving and sending share the window code, but only receiving
 * feeds the byte total and the client-wide stamp. Round-trip samples are kept apart from the
 * windows.
 */
#include "kuvo-transport/naive/conn_activity.h"

#include <algorithm>

namespace kuvo_transport::naive {

namespace {

constexpr std::uint64_t kWindowMs = 1000;
constexpr std::uint64_t kBulkBytes = 65536;

// A stamp read by another thread may be ahead of `now`; that counts as zero instead of wrapping to
// a huge age.
constexpr std::uint64_t since(Stamp now, Stamp then) { return now > then ? now - then : 0; }

void count(ConnActivity::Direction& d, std::uint64_t n, Stamp now) {
  const std::uint64_t t = since(now, d.window_start.load(std::memory_order_relaxed));
  if (t < kWindowMs) {
    d.window_bytes.fetch_add(n, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t replaced = d.window_bytes.exchange(n, std::memory_order_relaxed);
  // The old window counts as the previous one only if it ended under a second ago: 1500 ms after
  // its start it is kept, at 2500 ms it is dropped.
  d.prev_window_bytes.store(t < 2 * kWindowMs ? replaced : 0, std::memory_order_relaxed);
  d.window_start.store(now, std::memory_order_relaxed);
}

bool bulk(const ConnActivity::Direction& d, Stamp now) {
  return since(now, d.window_start.load(std::memory_order_relaxed)) <= 2 * kWindowMs &&
         since(now, d.last_ms.load(std::memory_order_relaxed)) <= kWindowMs &&
         std::max(d.window_bytes.load(std::memory_order_relaxed),
                  d.prev_window_bytes.load(std::memory_order_relaxed)) >= kBulkBytes;
}

}  // namespace

void ConnActivity::on_receive(std::uint64_t n, Stamp now) {
  if (n == 0) return;
  bytes_received.fetch_add(n, std::memory_order_relaxed);
  Stamp never = 0;
  // Succeeds only while the stamp is still 0, so later data can't move it.
  first_receive_ms.compare_exchange_strong(never, now, std::memory_order_relaxed);
  recv.last_ms.store(now, std::memory_order_relaxed);
  client_last_receive->store(now, std::memory_order_relaxed);
  count(recv, n, now);
}

void ConnActivity::on_send(std::uint64_t n, Stamp now) {
  if (n == 0) return;
  send.last_ms.store(now, std::memory_order_relaxed);
  count(send, n, now);
}

void ConnActivity::add_rtt_sample(std::chrono::milliseconds sample) {
  // The lower bound of 1 keeps 0 free to mean "no sample yet".
  const auto s = static_cast<std::uint32_t>(std::clamp<std::int64_t>(sample.count(), 1, kRttMaxSampleMs));
  std::uint32_t rtt = rtt_ms.load(std::memory_order_relaxed);
  // With 100 held and a sample of 180 this gives (700 + 180) / 8 = 110.
  rtt_ms.store(rtt == 0 ? s : static_cast<std::uint32_t>((7ull * rtt + s) / 8), std::memory_order_relaxed);
}

void ConnActivity::raise_rtt(std::uint64_t ms) {
  const auto target = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kRttMaxSampleMs));
  std::uint32_t rtt = rtt_ms.load(std::memory_order_relaxed);
  while (rtt < target && !rtt_ms.compare_exchange_weak(rtt, target, std::memory_order_relaxed)) {
  }
}

bool is_quiet(const ConnActivity& activity, Stamp now) {
  return !bulk(activity.recv, now) && !bulk(activity.send, now);
}

}  // namespace kuvo_transport::naive
