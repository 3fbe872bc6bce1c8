#include "kuvo-transport/direct_race.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <variant>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/direct.h"

namespace kuvo_transport {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using Clock = rt::Clock;

namespace {

// One attempt has ended; no result when it failed abnormally (the race records
// nothing for it).
struct AttemptEnded {
  SocketAddr address;
  std::optional<EngineResult<asio::ip::tcp::socket>> result;
};
// The candidate name's addresses, already of the primary's family and with the port.
struct LookupEnded {
  std::vector<SocketAddr> candidates;
};
using RaceEvent = std::variant<AttemptEnded, LookupEnded>;

asio::awaitable<void> attempt(DirectDial dial, SocketAddr address, rt::Sender<RaceEvent> events) {
  AttemptEnded ended{address, std::nullopt};
  try {
    ended.result = co_await dial(address);
  } catch (const std::exception&) {
    // Abnormal end: reported without a result.
  }
  // The race may be gone already; the socket then closes with the event.
  RaceEvent event(std::move(ended));
  (void)co_await events.send(std::move(event));
}

asio::awaitable<void> look_up(CandidateLookup lookup, std::string name, SocketAddr primary,
                              std::uint16_t port, rt::Sender<RaceEvent> events) {
  LookupEnded found;
  try {
    auto answer = co_await lookup(name);
    if (answer) {
      for (const IpAddr& ip : *answer) {
        if (ip.is_v6() == primary.ip.is_v6()) found.candidates.push_back(SocketAddr{ip, port});
      }
    }
  } catch (const std::exception&) {
    // A lookup that breaks gives no candidates, as a failed one does.
  }
  RaceEvent event(std::move(found));
  (void)co_await events.send(std::move(event));
}

}  // namespace

asio::awaitable<EngineResult<DirectRaceWinner>> race_direct(DirectRacePlan plan, CandidateLookup lookup,
                                                            Clock& clock, DirectDial dial) {
  if (!dial && plan.candidates.empty() && !plan.candidate_name) {
    // Nothing to race: the race comes to the primary alone within the limit, and the
    // limit needs no timer while connect() has already got its answer. No attempt
    // task, event channel and stagger on the way of the connection's first bytes.
    auto connected = co_await connect_direct_within(plan.primary, &clock, kRaceLimit);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return DirectRaceWinner{std::move(*connected), plan.primary};
  }
  if (!dial) dial = [](SocketAddr address) { return connect_direct(address); };
  const auto executor = co_await asio::this_coro::executor;
  // Each attempt and the lookup send once; a full channel only makes a finished
  // attempt wait for the race to read.
  auto [events_tx, events_rx] = rt::channel<RaceEvent>(16);
  // Dropped on every way out, which aborts what still runs and closes its socket.
  std::vector<rt::Task<void>> tasks;
  std::size_t running = 0;
  auto start_attempt = [&](SocketAddr address) {
    tasks.push_back(rt::spawn(executor, attempt(dial, address, events_tx)));
    ++running;
  };

  const Clock::Instant deadline = clock.now() + kRaceLimit;
  std::deque<SocketAddr> queue;
  bool armed = false;
  bool looked_up = false;
  std::optional<EngineError> last_error;

  auto enqueue = [&](const std::vector<SocketAddr>& found) {
    for (const SocketAddr& candidate : found) {
      if (candidate == plan.primary) continue;
      if (std::find(queue.begin(), queue.end(), candidate) != queue.end()) continue;
      queue.push_back(candidate);
    }
    looked_up = true;
  };
  // The lookup starts the first time the race is armed.
  auto arm = [&] {
    if (armed) return;
    armed = true;
    if (plan.candidate_name && lookup) {
      tasks.push_back(
          rt::spawn(executor, look_up(lookup, *plan.candidate_name, plan.primary, plan.port, events_tx)));
    } else if (plan.candidate_name) {
      looked_up = true;
    } else {
      enqueue(plan.candidates);
    }
  };

  start_attempt(plan.primary);
  Clock::Instant stagger = clock.now() + kRaceStagger;

  for (;;) {
    if (running == 0 && queue.empty() && looked_up) {
      if (last_error) co_return std::unexpected(std::move(*last_error));
      co_return std::unexpected(EngineError::other(std::string(kRaceNoAnswerText)));
    }
    if (clock.now() >= deadline)
      co_return std::unexpected(EngineError::timeout("прямой выход: адрес не отвечает"));

    const bool stagger_enabled = !armed || !queue.empty();
    const Clock::Instant wake = stagger_enabled ? std::min(stagger, deadline) : deadline;
    // Finished attempts and the lookup come before the stagger.
    auto won = co_await rt::select_biased(events_rx.recv(), clock.sleep_until(wake));
    if (won.index() == 1) {
      if (stagger_enabled && clock.now() >= stagger && clock.now() < deadline) {
        arm();
        if (!queue.empty()) {
          const SocketAddr next = queue.front();
          queue.pop_front();
          start_attempt(next);
          stagger = clock.now() + kRaceStagger;
        }
      }
      continue;
    }
    std::optional<RaceEvent> event = std::move(std::get<0>(won));
    if (!event) continue;  // cannot happen while the race holds a sender
    if (auto* found = std::get_if<LookupEnded>(&*event)) {
      enqueue(found->candidates);
      continue;
    }
    auto& ended = std::get<AttemptEnded>(*event);
    --running;
    if (!ended.result) continue;
    if (*ended.result) co_return DirectRaceWinner{std::move(**ended.result), ended.address};
    last_error = std::move(ended.result->error());
    arm();
    stagger = clock.now();
  }
}

asio::awaitable<EngineResult<ProxyStream>> connect_direct_race(DirectRacePlan plan, CandidateLookup lookup,
                                                               Clock& clock) {
  auto won = co_await race_direct(std::move(plan), std::move(lookup), clock);
  if (!won) co_return std::unexpected(std::move(won.error()));
  co_return ProxyStream(std::move(won->socket));
}

}  // namespace kuvo_transport
