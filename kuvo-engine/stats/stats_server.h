#pragma once
// The counters endpoint: a small HTTP/1.1 server on loopback that the service reads
// while a tunnel runs: the instance's traffic totals (/connections) and timed first
// flights to nodes outside the tunnel (/ping).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-tun/system/bypass.h"

namespace kuvoengine::stats {

inline constexpr std::chrono::seconds kHeadReadLimit{5};
inline constexpr std::chrono::seconds kProbeConnectLimit{2};
inline constexpr std::chrono::seconds kProbeHandshakeLimit{2};

// When a probe's socket first wrote and first read data; guarded, since the TLS
// layer's socket callbacks and the probe both touch it.
class ProbeTiming {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  void wrote(Instant at);
  void read(Instant at);
  // First write to first read in whole milliseconds; 0 when the read is not after the
  // write; -1 when either never happened.
  std::int64_t round_trip_ms() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Instant> first_write_, first_read_;
};

// The client side of a probe's handshake over a connected socket: the browser-like TLS
// client with "h2" and "http/1.1", h2 settings, no verification. It reports its
// socket's first write and first read to the timing record.
class ProbeHandshake {
 public:
  virtual ~ProbeHandshake() = default;
  virtual asio::awaitable<void> run(asio::ip::tcp::socket& socket, const std::string& server_name,
                                    ProbeTiming& timing) = 0;
};
// Builds one handshake configuration for a /ping request; nothing when it cannot be
// built (then every target gets -1).
using ProbeHandshakeFactory = std::function<std::shared_ptr<ProbeHandshake>()>;

struct StatsSettings {
  std::string listen;  // "host:port"; empty: no endpoint
  std::string secret;  // empty: no bearer check
  std::shared_ptr<const kuvo_core::Instance> instance;
  std::optional<kuvo_tun::Uplink> uplink;
  // The TLS client for /ping; until one is given, every probe answers -1.
  ProbeHandshakeFactory handshakes;
  // The clock of the read and probe limits; the system's when empty.
  std::shared_ptr<kuvo_common::runtime::Clock> clock;
};

// Starts the endpoint's server task, or nothing for an empty listen address or one
// that is not on loopback (the latter with a warning). The socket listens before this
// returns (a bind failure is logged and the task ends at once). The caller aborts the
// task on reload and stop; connections already accepted finish on their own.
std::optional<kuvo_common::runtime::Task<void>> start_stats(const asio::any_io_executor& executor,
                                                            StatsSettings settings);

// One probe: the target "host:port" resolved (never into the fake range), connected
// outside the tunnel within 2 s, then the handshake's first round trip. -1 on failure;
// a refused connect answers with the time until the refusal.
asio::awaitable<std::int64_t> probe_node(std::string target, std::shared_ptr<ProbeHandshake> handshake,
                                         std::shared_ptr<const kuvo_core::Instance> instance,
                                         std::optional<kuvo_tun::Uplink> uplink,
                                         std::shared_ptr<kuvo_common::runtime::Clock> clock);

}  // namespace kuvoengine::stats
