/*
 * Runs one connection as a loop with two phases. While idle it waits for the connection's end, a
 * close request, a probe or a late answer; a probe sends a PING and moves it to the second phase,
 * which lasts until an answer, other data or silence. Received data proves the node alive without
 * an answer, so that PING stays outstanding into the idle phase. Each way out of the loop goes
 * through the same shutdown at the end.
 */
#include "kuvo-transport/naive/conn_driver.h"

#include <algorithm>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-transport/naive/naive_log.h"

namespace kuvo_transport::naive {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;

namespace {

constexpr kuvo_common::Logger kConnDriverLog{kLogTarget};

constexpr auto kCdnPongWait = 6s;
constexpr auto kUnknownRttPongWait = 2s;
constexpr auto kMinPongWait = 1s;
constexpr auto kMaxPongWait = 2s;
// A wait extended by the client's other traffic ends once this much has passed since the PING.
constexpr auto kMaxExtendedWait = 8s;

// The exchange makes clearing and testing one step, so the waiters are woken only if a probe was
// really pending.
void clear_probe(NaiveConnState& state) {
  if (state.probe_requested_ms.exchange(0, std::memory_order_relaxed) != 0)
    state.probe_waiters.notify_waiters();
}

std::string millis_text(rt::Clock::Duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Behind a CDN the measured time is ignored. Otherwise a round trip of 100 ms gives 800, raised to
// 1000; 200 gives 1100; 600 gives 2300, cut to 2000. `min_wait` is applied last, so it can push
// the result past these limits, and it is rounded up so as not to fall short.
std::chrono::milliseconds pong_wait(std::uint32_t rtt_ms, bool via_cdn, std::chrono::nanoseconds min_wait) {
  std::chrono::milliseconds r = kUnknownRttPongWait;
  if (via_cdn) {
    r = kCdnPongWait;
  } else if (rtt_ms != 0) {
    r = std::clamp<std::chrono::milliseconds>(std::chrono::milliseconds(3ull * rtt_ms + 500), kMinPongWait,
                                              kMaxPongWait);
  }
  return std::max(r, std::chrono::ceil<std::chrono::milliseconds>(min_wait));
}

asio::awaitable<void> naive_conn_driver(std::unique_ptr<DrivenConnection> conn,
                                        rt::Receiver<PingRequest> pings,
                                        std::shared_ptr<NaiveConnState> state, rt::Clock* clock) {
  ConnActivity& activity = *state->activity;
  bool outstanding = false;  // a PING without its answer
  rt::Clock::Instant ping_sent{};

  const auto ended = [](const std::optional<H2Error>& error) {
    if (error) kConnDriverLog.info("naive: соединение закрылось: {}", h2_error_text(*error));
  };

  for (bool running = true; running;) {
    // Idle.
    auto idle_ended = conn->ended();
    auto idle_close = state->close_notify.notified();
    auto idle_ping = pings.recv();
    auto idle_pong = conn->pong();
    auto idle = co_await rt::select(std::move(idle_ended), std::move(idle_close), std::move(idle_ping),
                                    std::move(idle_pong));
    if (idle.index() == 0) {
      ended(std::get<0>(idle));
      break;
    }
    if (idle.index() == 1) break;
    if (idle.index() == 3) {
      // The answer to a PING that data had already vouched for: no sample.
      outstanding = false;
      clear_probe(*state);
      continue;
    }
    const std::optional<PingRequest> request = std::get<2>(idle);
    if (!request) break;
    // A PING still unanswered serves the new probe as well, and `ping_sent` keeps the time it
    // really went out.
    if (!outstanding) {
      if (!conn->send_ping()) break;
      outstanding = true;
      ping_sent = clock->now();
    }
    const auto wait =
        pong_wait(activity.rtt_ms.load(std::memory_order_relaxed), state->via_cdn, request->min_wait);
    rt::Clock::Instant deadline = clock->now() + wait;
    // Taken before waiting, so any difference when the timer ends means that data arrived on this
    // connection in between.
    const std::uint64_t bytes_at_ping = activity.bytes_received.load(std::memory_order_relaxed);
    Stamp client_stamp = activity.client_last_receive->load(std::memory_order_relaxed);

    // Waiting for the answer.
    for (;;) {
      auto wait_ended = conn->ended();
      auto wait_pong = conn->pong();
      auto wait_timer = clock->sleep_until(deadline);
      auto waited = co_await rt::select(std::move(wait_ended), std::move(wait_pong), std::move(wait_timer));
      if (waited.index() == 0) {
        ended(std::get<0>(waited));
        running = false;
        break;
      }
      if (waited.index() == 1) {
        activity.add_rtt_sample(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - ping_sent));
        outstanding = false;
        clear_probe(*state);
        break;
      }
      if (activity.bytes_received.load(std::memory_order_relaxed) != bytes_at_ping) {
        // The node is alive; its answer may still come while idle.
        clear_probe(*state);
        break;
      }
      const Stamp latest = activity.client_last_receive->load(std::memory_order_relaxed);
      const auto since_ping = clock->now() - ping_sent;
      // Traffic anywhere in the client suggests the network works and the node is just slow. Each
      // extension needs new traffic since the last look. With a wait of 2 s, checks at 2, 4 and 6
      // s can extend, and the one at 8 s can't.
      if (request->extend_on_data && latest != client_stamp && since_ping < kMaxExtendedWait) {
        client_stamp = latest;
        deadline = clock->now() + wait;
        continue;
      }
      kConnDriverLog.info("naive: от ноды тишина {} после пинга — соединение мёртвое, закрываем",
                          millis_text(since_ping));
      running = false;
      break;
    }
  }

  state->closed.store(true, std::memory_order_relaxed);
  {
    // request_ping() tests and uses the sender under this lock, so it can't be removed between the
    // two.
    std::lock_guard lock(state->ping_mutex);
    state->ping_sender.reset();
  }
  pings.close();
  conn.reset();
}

}  // namespace kuvo_transport::naive
