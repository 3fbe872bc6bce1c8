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

namespace kuvo_tun {
struct TunUdpSession;
}

namespace kuvo_core {

struct Instance;

inline constexpr std::size_t kPlainDnsLimit = 512;
inline constexpr std::size_t kDnsAnswerTasks = 64;

// The answer size a query allows: its OPT record's payload size (at least 512), else 512.
std::size_t dns_answer_limit(std::span<const std::uint8_t> query);

// The answer unchanged when it fits; else header and question section with TC set and
// no records (only the header when its questions cannot be walked).
std::vector<std::uint8_t> fit_dns_answer(std::vector<std::uint8_t> answer, std::size_t limit);

// Answers the session's queries until it closes and every answer is out.
asio::awaitable<void> dns_session(kuvo_tun::TunUdpSession& session, std::shared_ptr<const Instance> instance);

}  // namespace kuvo_core
