#pragma once
// A hysteria2 outbound's client: one authenticated QUIC connection, made on demand,
// cached and shared by every flow. Attempts are serialised by one lock: callers that
// waited for an attempt take its result (the connection, or the same failure) instead
// of trying again; a caller that comes after a failure tries at once.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/async_mutex.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/watch.h"
#include "kuvo-transport/hysteria2/auth.h"
#include "kuvo-transport/hysteria2/quic_link.h"

namespace kuvo_transport {

inline constexpr std::string_view kHysteria2LogTarget = "kuvo_transport::hysteria2::client";

// The connection as the client hands it out; copies share it.
struct Hysteria2Connection {
  std::shared_ptr<hysteria2::QuicLink> link;
  bool udp = false;  // the node carries UDP
};

class Hysteria2Client {
 public:
  // Each limit runs from the start of its step.
  static constexpr std::chrono::seconds kHandshakeLimit{10};
  static constexpr std::chrono::seconds kAuthLimit{10};

  // Times its attempts on `clock` (the system's when null; else outliving the client).
  Hysteria2Client(std::unique_ptr<hysteria2::QuicDialer> dialer, hysteria2::AuthRequest auth,
                  kuvo_common::runtime::Clock* clock);
  Hysteria2Client(const Hysteria2Client&) = delete;
  Hysteria2Client& operator=(const Hysteria2Client&) = delete;

  // The cached connection while it lives, else a new one.
  asio::awaitable<kuvo_common::EngineResult<Hysteria2Connection>> connect();
  // After a stream could not be opened on `link`: it leaves the slot (when the slot still
  // holds it) and is closed with code 0.
  asio::awaitable<void> drop_connection(std::shared_ptr<hysteria2::QuicLink> link);
  // The network under the client changed: a running attempt is abandoned.
  void network_changed();

  std::uint64_t attempts() const { return attempts_.load(); }

 private:
  asio::awaitable<kuvo_common::EngineResult<Hysteria2Connection>> attempt();
  void store_failure(const kuvo_common::EngineError& error);
  std::optional<kuvo_common::EngineError> stored_failure() const;

  std::unique_ptr<hysteria2::QuicDialer> dialer_;
  hysteria2::AuthRequest auth_;
  kuvo_common::runtime::SystemClock system_clock_;
  kuvo_common::runtime::Clock& clock_;

  kuvo_common::runtime::AsyncMutex lock_;  // held for a whole attempt
  std::optional<Hysteria2Connection> slot_;
  std::atomic<std::uint64_t> attempts_{0};  // changed only under lock_
  mutable std::mutex failure_mutex_;
  std::optional<kuvo_common::EngineError> last_failure_;
  kuvo_common::runtime::WatchSender<std::uint64_t> changes_;
};

// Connects once ahead of the first flow; a failure is only logged.
asio::awaitable<void> warm_hysteria2(std::shared_ptr<Hysteria2Client> client);

}  // namespace kuvo_transport
