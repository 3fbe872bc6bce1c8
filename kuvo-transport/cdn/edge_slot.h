#pragma once
// The one edge connection a cdn channel's uploads and downloads share. A failed request
// forgets it; the next request opens a new one, one attempt at a time.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kuvo-common/runtime/async_mutex.h"
#include "kuvo-transport/cdn/edge_exchange.h"

namespace kuvo_transport::cdn {

class EdgeSlot {
 public:
  // `first` (the connection the channel opened with) is generation 1.
  EdgeSlot(EdgeConnect connect, std::shared_ptr<EdgeSender> first, bool header_mode);

  struct Lease {
    std::uint64_t generation = 0;
    std::shared_ptr<EdgeSender> sender;
  };
  // The live connection, or a new one (waits for a connection attempt already running).
  asio::awaitable<kuvo_common::EngineResult<Lease>> sender();
  // Empties the slot when it still holds `generation`.
  void forget(std::uint64_t generation);

  // Uploads go as GET requests with the record in cookies; only ever switched on.
  bool header_mode() const { return header_mode_.load(std::memory_order_relaxed); }
  void set_header_mode() { header_mode_.store(true, std::memory_order_relaxed); }

 private:
  std::optional<Lease> current() const;

  EdgeConnect connect_;
  kuvo_common::runtime::AsyncMutex connecting_;  // held across a connection attempt
  mutable std::mutex mutex_;                     // the fields below; never held across a wait
  std::shared_ptr<EdgeSender> sender_;
  std::uint64_t generation_ = 0;
  std::uint64_t counter_ = 0;
  std::atomic<bool> header_mode_;
};

}  // namespace kuvo_transport::cdn
