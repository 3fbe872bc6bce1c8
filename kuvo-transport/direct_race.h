#pragma once
// The direct connection race: the most likely address is dialled at once; while it is
// slow or after it fails, further candidates join one by one, 400 ms apart (at once
// after a failure), until one connects. The first connection wins and every other
// attempt is abandoned; the whole race has 10 s.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_common::runtime {
class Clock;
}

namespace kuvo_transport {

inline constexpr std::chrono::milliseconds kRaceStagger{400};
inline constexpr std::chrono::seconds kRaceLimit{10};
inline constexpr std::string_view kRaceNoAnswerText = "прямой выход: ни один адрес не ответил";

// Where the race's candidates come from besides the primary address: a name whose
// addresses of the primary's family are tried, else a fixed list.
struct DirectRacePlan {
  kuvo_common::SocketAddr primary;
  std::vector<kuvo_common::SocketAddr> candidates;
  std::optional<std::string> candidate_name;
  std::uint16_t port = 0;  // given to the name's addresses
};

// Resolves a candidate name (the engine's resolver); an error gives no candidates.
using CandidateLookup =
    std::function<asio::awaitable<kuvo_common::EngineResult<std::vector<kuvo_common::IpAddr>>>(
        std::string_view)>;
// Dials one address; connect_direct unless a test stands in.
using DirectDial =
    std::function<asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>>(kuvo_common::SocketAddr)>;

struct DirectRaceWinner {
  asio::ip::tcp::socket socket;
  kuvo_common::SocketAddr address;
};

// The race itself; `dial` defaults to connect_direct.
asio::awaitable<kuvo_common::EngineResult<DirectRaceWinner>> race_direct(DirectRacePlan plan,
                                                                         CandidateLookup lookup,
                                                                         kuvo_common::runtime::Clock& clock,
                                                                         DirectDial dial = {});

// The race's winner as a direct stream.
asio::awaitable<kuvo_common::EngineResult<ProxyStream>> connect_direct_race(
    DirectRacePlan plan, CandidateLookup lookup, kuvo_common::runtime::Clock& clock);

}  // namespace kuvo_transport
