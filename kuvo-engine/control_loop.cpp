/*
 * Runs the engine's tunnel from start to stop. After a successful start, one loop waits on a
 * heap-trim timer, input lines, uplink changes and the tunnel's own end, and handles one event at
 * a time, so a reload and a network change never overlap. Two background tasks feed the line and
 * uplink channels. Leaving the loop for whatever reason leads to the same ordered shutdown.
 */
#include "kuvo-engine/control_loop.h"

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <variant>

#include "kuvo-common/log.h"
#include "kuvo-common/restriction.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/spawn_blocking.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/unicode.h"
#include "kuvo-engine/command.h"
#include "kuvo-engine/heap_trim.h"
#include "kuvo-engine/status.h"
#include "kuvo-engine/tunnel/reload.h"
#include "kuvo-engine/tunnel/start_tunnel.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-tun/system/netwatch.h"
#include "kuvo-tun/system/resolver.h"

namespace kuvoengine {
namespace {

namespace rt = kuvo_common::runtime;

constexpr kuvo_common::Logger kControlLog{"kuvoengine"};
constexpr kuvo_common::Logger kTunnelLog{"kuvoengine::tunnel"};
constexpr std::size_t kTunnelEndCapacity = 4;
constexpr std::size_t kStdinBuffer = 8192;
constexpr auto kTrimPeriod = std::chrono::seconds(30);
constexpr auto kEgressSettle = std::chrono::milliseconds(400);
constexpr auto kEgressRetry = std::chrono::milliseconds(1500);
constexpr int kEgressAttempts = 3;

// One input line, or nothing for the end of input or a read failure (a line that is
// not UTF-8 counts as one).
using InputLine = std::optional<std::string>;

// Reads standard input on the blocking pool and hands over one line at a time; the
// channel holds one line, so nothing more is read while the loop is busy elsewhere.
asio::awaitable<void> read_stdin_lines(rt::Sender<InputLine> lines) {
  std::string pending;
  for (;;) {
    // The closure captures nothing and returns its own buffer, so the blocking thread shares no
    // memory with the coroutine. A read broken off by a signal is repeated; the byte count is kept
    // beside the data to tell the end of input (0) from a failure (below 0).
    auto read_chunk = [] {
      std::string chunk(kStdinBuffer, '\0');
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        chunk.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return std::make_pair(n, std::move(chunk));
      }
    };
    auto [n, chunk] = co_await rt::spawn_blocking(std::move(read_chunk));
    if (n <= 0) {
      // A last line without a line feed still counts.
      if (n == 0 && !pending.empty()) {
        if (!kuvo_common::is_valid_utf8(pending)) break;
        InputLine last = std::move(pending);
        if (!co_await lines.send(std::move(last))) co_return;
      }
      break;
    }
    // A chunk may end inside a line or inside a multibyte character, so text gathers here and
    // UTF-8 is checked only on whole lines.
    pending += chunk;
    std::size_t start = 0;
    // With "a\r\nb\nc" pending, the loop hands over "a" and "b" and leaves start at 5; the erase
    // after it keeps "c" for the next chunk.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!kuvo_common::is_valid_utf8(line)) {
        InputLine failed;
        (void)co_await lines.send(std::move(failed));
        co_return;
      }
      InputLine next = std::move(line);
      // A failed send means the receiving side is gone, so reading on would serve nobody.
      if (!co_await lines.send(std::move(next))) co_return;
    }
    pending.erase(0, start);
  }
  // The empty value tells the loop that input is over, so it can stop the tunnel.
  InputLine ended;
  (void)co_await lines.send(std::move(ended));
}

// Every step runs whatever the earlier ones did; the stopped line is always written.
asio::awaitable<void> stop_tunnel(ActiveTunnel tunnel, rt::Clock& clock) {
  // The addresses are saved while the instance is still held, and a failed save is only logged so
  // that it cannot hold up the shutdown.
  if (tunnel.instance && tunnel.instance->dns.fake_ips) {
    auto saving = kuvo_core::save_store(tunnel.instance->dns.fake_ips);
    auto saved = co_await std::move(saving);
    if (!saved) kTunnelLog.debug("подставные адреса не сохранены: {}", saved.error().text());
  }
  // The abort is followed by a bounded wait, so the network settings below are undone after the
  // task has ended or the limit has passed.
  tunnel.instance_task.abort();
  (void)co_await tunnel.instance_task.join_with_limit(clock, kInstanceStopLimit);
  if (tunnel.stats_task) tunnel.stats_task->abort();
  if (tunnel.routes) tunnel.routes->rollback_routes();
  kuvo_tun::revert_system_dns(tunnel.interface_name);
  if (tunnel.link_down)
    (void)kuvo_tun::run_ip({kuvo_tun::ip_program_path(), "link", "set", *tunnel.link_down, "down"});
  flush_system_dns_caches();
  kTunnelLog.info("туннель остановлен");
  send_stopped();
}

}  // namespace

asio::awaitable<int> control_loop(std::string config_path) {
  rt::SystemClock clock;
  // A fresh start knows of no refusal yet; nothing is reported for it.
  kuvo_common::set_restriction(kuvo_common::kRestrictionNone);
  // The same sender goes to the start and its receiver is watched below, so an end that comes
  // early waits in the channel.
  auto [end_sender, end_receiver] = rt::channel<kuvo_core::RunEnded>(kTunnelEndCapacity);
  auto starting = start_tunnel(config_path, end_sender, clock);
  auto started = co_await std::move(starting);
  // Nothing has been spawned by this function yet, so a failed start can return at once with exit
  // code 1.
  if (!started) {
    send_status(false, started.error().kind, started.error().text);
    co_return 1;
  }
  ActiveTunnel tunnel = std::move(*started);
  send_status(true, ReportKind::Config, "");
  // A restriction recorded during the start came before the callback was set; the check that
  // follows reports it.
  kuvo_common::set_restriction_callback(send_restriction);
  if (const auto code = kuvo_common::current_restriction(); code != kuvo_common::kRestrictionNone)
    send_restriction(code);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [line_sender, line_receiver] = rt::channel<InputLine>(1);
  rt::Task<void> reader = rt::spawn(executor, read_stdin_lines(std::move(line_sender)));
  auto [egress_sender, egress_receiver] =
      rt::channel<kuvo_tun::UplinkChange>(kuvo_tun::kUplinkChangeCapacity);
  rt::Task<void> watcher = kuvo_tun::start_uplink_watcher(executor, egress_sender);
  // Due at once, so the heap is first trimmed right after the start.
  auto next_trim = clock.now();

  // The index of the winner follows the order of the arguments: 0 trim, 1 input line, 2 uplink
  // change, 3 end of the tunnel.
  for (;;) {
    auto waiting = rt::select(clock.sleep_until(next_trim), line_receiver.recv(), egress_receiver.recv(),
                              end_receiver.recv());
    auto won = co_await std::move(waiting);
    if (won.index() == 0) {
      (void)trim_heap();
      // A late tick moves the next ones; missed ticks are not made up.
      next_trim = clock.now() + kTrimPeriod;
      continue;
    }
    if (won.index() == 1) {
      auto& received = std::get<1>(won);
      // The outer value is empty when the channel is closed, the inner one when the reader has
      // reported the end of input; both stop the engine.
      if (!received || !*received) {
        kControlLog.info("stdin закрыт — останавливаемся");
        break;
      }
      auto reload_path = handle_command_line(**received);
      // Blank, faulty and unknown lines were dealt with inside the handler, and the tunnel runs
      // on.
      if (!reload_path) continue;
      // A refusal seen again after the reload is reported again.
      kuvo_common::set_restriction_callback({});
      // The callback is off during this reset, so clearing the old state sends no report of its
      // own.
      kuvo_common::set_restriction(kuvo_common::kRestrictionNone);
      kuvo_common::set_restriction_callback(send_restriction);
      auto reload = reload_tunnel(*reload_path, tunnel, false, clock);
      auto reloaded = co_await std::move(reload);
      if (!reloaded) {
        send_status(false, reloaded.error().kind, reloaded.error().text);
        continue;
      }
      // Replaced only after success. After a failed reload the former path stays in use for later
      // network changes.
      config_path = std::move(*reload_path);
      send_status(true, ReportKind::Config, "");
      continue;
    }
    if (won.index() == 2) {
      // Changes tend to come in bursts: after the pause the queued ones are thrown away, and a
      // single pass handles them all.
      co_await clock.sleep_for(kEgressSettle);
      while (egress_receiver.try_recv()) {
      }
      std::optional<StartFailure> failure;
      // Up to three attempts, with 1500 ms before the second and third. If all fail, the pauses
      // come to 400 + 1500 + 1500 = 3400 ms, plus the time of the attempts.
      for (int attempt = 1; attempt <= kEgressAttempts; ++attempt) {
        if (attempt > 1) co_await clock.sleep_for(kEgressRetry);
        auto change = on_egress_change(config_path, tunnel, clock);
        auto changed = co_await std::move(change);
        if (changed) {
          failure.reset();
          break;
        }
        failure = std::move(changed.error());
      }
      // Success on a later attempt clears the earlier failure, so only a run of failed attempts
      // stops the tunnel.
      if (!failure) continue;
      kControlLog.error("смена сети: {} — гасим туннель", failure->text);
      break;
    }
    kControlLog.warn("туннель кончился сам");
    break;
  }

  // The tunnel is taken down before the watcher and reader are aborted. Whatever ended the loop,
  // the exit code is 0.
  auto stopping = stop_tunnel(std::move(tunnel), clock);
  co_await std::move(stopping);
  watcher.abort();
  reader.abort();
  co_return 0;
}

}  // namespace kuvoengine
