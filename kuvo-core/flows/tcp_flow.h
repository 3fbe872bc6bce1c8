#pragma once
// The task of one TCP connection through the tunnel: DNS over TCP on port 53, else the
// routing decision, the connect to the chosen outbound and the relay, reset when the
// instance's network changes.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "kuvo-common/engine_error.h"

namespace kuvo_common::runtime {
class Clock;
}
namespace kuvo_tun {
class TunTcpConn;
}

namespace kuvo_core {

struct Instance;

// DNS over TCP: declared query lengths accepted, and the answer size that no longer
// fits the length prefix.
inline constexpr std::size_t kDnsTcpMaxQuery = 4096;
inline constexpr std::size_t kDnsTcpAnswerLimit = 65536;

// Owns the connection for its whole life.
asio::awaitable<void> tcp_flow_task(kuvo_tun::TunTcpConn conn, std::shared_ptr<const Instance> instance,
                                    std::shared_ptr<kuvo_common::runtime::Clock> clock);

// One flow to its end (no network-change watch).
asio::awaitable<void> tcp_flow(kuvo_tun::TunTcpConn& conn, const Instance& instance,
                               kuvo_common::runtime::Clock& clock);

// Queries and answers with the instance's resolver until the application finishes.
asio::awaitable<void> dns_over_tcp(kuvo_tun::TunTcpConn& conn, const Instance& instance);

// Connect failures that only mean a broken connection are not worth a warning.
bool is_broken_connection(const kuvo_common::EngineError& error);

}  // namespace kuvo_core
