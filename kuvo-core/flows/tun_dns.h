#pragma once
// DNS sessions of the tunnel: every UDP session to port 53, whatever its address, is
// answered by the engine's resolver, each query in a task of its own, and each answer
// fitted to the size the query allows.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kuvo-core/flows/dns_fit.h"

namespace kuvo_tun {
struct TunUdpSession;
}

namespace kuvo_core {

struct Instance;

inline constexpr std::size_t kDnsAnswerTasks = 64;

// Answers the session's queries until it closes and every answer is out.
asio::awaitable<void> dns_session(kuvo_tun::TunUdpSession& session, std::shared_ptr<const Instance> instance);

}  // namespace kuvo_core
