#pragma once
// What the pool, the driver and the streams of one naive connection share.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-transport/naive/conn_activity.h"

namespace kuvo_transport::naive {

// A liveness probe asked of the driver.
struct PingRequest {
  std::chrono::nanoseconds min_wait{0};  // the pong wait is at least this long
  bool extend_on_data = false;           // wait longer while the client still receives
};

inline constexpr std::size_t kPingQueue = 1;

struct NaiveConnState {
  NaiveConnState(std::shared_ptr<ConnActivity> activity, bool via_cdn)
      : activity(std::move(activity)), via_cdn(via_cdn) {}

  // Asks for a probe; dropped when one is already queued or the driver has ended.
  bool request_ping(PingRequest request) {
    std::lock_guard lock(ping_mutex);
    return ping_sender && ping_sender->try_send(request).has_value();
  }

  kuvo_common::runtime::Notify close_notify;  // asks the driver to end the connection
  std::mutex ping_mutex;
  std::optional<kuvo_common::runtime::Sender<PingRequest>> ping_sender;  // while the driver runs
  std::atomic<Stamp> probe_requested_ms{0};
  kuvo_common::runtime::Notify probe_waiters;  // all woken when the driver clears the probe
  std::shared_ptr<ConnActivity> activity;
  std::atomic<bool> closed{false};  // takes no new streams; never cleared
  const bool via_cdn;
};

}  // namespace kuvo_transport::naive
