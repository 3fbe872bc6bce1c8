#include "kuvo-core/flows/tcp_relay.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <system_error>
#include <variant>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-core/flows/flow_decision.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-net/blocklist/node_block_list.h"
#include "kuvo-transport/hysteria2/stream.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_core {

namespace rt = kuvo_common::runtime;
using kuvo_common::IoError;
using kuvo_transport::OutboundKind;
using Bytes = std::vector<std::uint8_t>;

// --- ProxyStream ---------------------------------------------------------------------

OutboundKind ProxyRelayStream::kind() const {
  switch (stream_.kind().index()) {
    case 0: return OutboundKind::Direct;
    case 1: return OutboundKind::Naive;
    default: return OutboundKind::Hysteria2;
  }
}

asio::awaitable<std::expected<std::size_t, IoError>> ProxyRelayStream::read_some(
    std::span<std::uint8_t> buffer) {
  return stream_.read_some(buffer);
}

asio::awaitable<std::expected<void, IoError>> ProxyRelayStream::write_all(
    std::span<const std::uint8_t> bytes) {
  return kuvo_transport::stream_write_all(stream_, bytes);
}

asio::awaitable<std::expected<void, IoError>> RelayStream::write_all_pieces(
    std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto& piece : pieces) {
    auto written = co_await write_all(piece);
    if (!written) co_return written;
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> ProxyRelayStream::write_all_pieces(
    std::span<const std::span<const std::uint8_t>> pieces) {
  return kuvo_transport::stream_write_all_pieces(stream_, pieces);
}

asio::awaitable<void> ProxyRelayStream::end_sending() {
  if (auto* socket = stream_.direct()) {
    asio::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // A hysteria2 stream finishes its QUIC send half; the node's half goes on. A naive
  // stream is never half-closed.
  if (auto* hysteria2 = std::get_if<kuvo_transport::ProxyStream::Hysteria2>(&stream_.kind())) {
    co_await (*hysteria2)->end_sending();
  }
}

// --- the relay -----------------------------------------------------------------------

namespace {

// How a direction ended. Reset: the application's connection was closed and the whole
// relay ends at once, abandoning the other direction.
enum class DirectionEnd : std::uint8_t { Done, Reset };

// What the two directions and the down direction's guard share; all run on the relay's
// executor, one at a time.
struct RelayState {
  RelayState(kuvo_tun::TunTcpConn& c, RelayStream& st, const RelayFlow& f, rt::Clock& cl)
      : conn(c),
        stream(st),
        flow(f),
        clock(cl),
        source(f.source.to_string()),
        target(target_text(f.target, f.port)) {}

  kuvo_tun::TunTcpConn& conn;
  RelayStream& stream;
  const RelayFlow& flow;
  rt::Clock& clock;
  std::string source;  // as the log lines show it
  std::string target;

  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool down_done = false;
  // Set by the up direction when a naive stream's application has finished; the guard
  // takes it and starts the idle deadline.
  bool app_end_mark = false;
  std::optional<rt::Clock::Instant> idle_deadline;

  // The down direction has a cancellation signal of its own, so that the guard can
  // interrupt its read when the idle limit passes without racing every read against
  // the limit; the guard carries the relay's own cancellation over to it.
  asio::cancellation_signal down_cancel;
  rt::Notify guard_wake;        // the mark was set, or the down direction ended
  bool reading = false;         // the down direction waits in a read from the node
  bool idle_passed = false;     // the limit passed; the read in progress is abandoned
  bool down_ended = false;      // the down direction returned or threw
  bool relay_stopping = false;  // the relay's cancellation was carried over
};

asio::awaitable<DirectionEnd> up_direction(RelayState& s) {
  // What the data channel holds goes out in one write: under load one system call
  // for up to four chunks instead of one each.
  std::vector<Bytes> chunks;
  std::vector<std::span<const std::uint8_t>> pieces;
  for (;;) {
    chunks.clear();
    co_await s.conn.read_chunks(chunks, kRelayChunksPerWrite);
    if (chunks.empty()) {
      kInstanceLog.trace("{}: приложение закончило, отдано {} Б", s.source, s.up);
      if (s.stream.kind() == OutboundKind::Naive) {
        // The node is told nothing: the stream stays open both ways.
        s.app_end_mark = true;
        s.guard_wake.notify_one();
      } else {
        co_await s.stream.end_sending();
      }
      co_return DirectionEnd::Done;
    }
    std::size_t size = 0;
    pieces.clear();
    for (const Bytes& chunk : chunks) {
      size += chunk.size();
      pieces.emplace_back(chunk);
    }
    s.up += size;
    if (s.flow.totals) s.flow.totals->upload.fetch_add(size, std::memory_order_relaxed);
    auto written = co_await s.stream.write_all_pieces(pieces);
    if (!written) {
      kInstanceLog.trace("{}: запись в туннель оборвалась на {} Б", s.source, s.up);
      if (s.down_done) co_return DirectionEnd::Done;
      kInstanceLog.debug("{} → {}: запись наружу сломалась — сброс", s.source, s.target);
      co_await s.conn.close_conn();
      co_return DirectionEnd::Reset;
    }
  }
}

// Sleeps until the deadline or a wake-up of the guard; false when the guard is cancelled.
// Only while a deadline runs: at most once per 30 s of a naive stream's life.
asio::awaitable<bool> guard_nap(RelayState& s, rt::Clock::Instant deadline) {
  auto won = co_await rt::select(s.clock.sleep_until_unless_cancelled(deadline),
                                 s.guard_wake.notified_unless_cancelled());
  // A branch gives false only when the select itself was cancelled.
  co_return std::visit([](bool ended) { return ended; }, won);
}

// Runs beside the down direction until it has ended: carries the relay's cancellation
// over to it, and for a naive stream runs the idle limit: the mark starts the deadline,
// every data read moves it (down direction), and when it passes during a read, that read
// is interrupted. When it passes while the down direction is handing data to the
// application, the down direction finds it passed at its next read.
asio::awaitable<DirectionEnd> guard_down(RelayState& s) {
  for (;;) {
    if (s.down_ended) co_return DirectionEnd::Done;
    if (s.app_end_mark) {
      s.app_end_mark = false;
      s.idle_deadline = s.clock.now() + kNaiveIdleAfterFin;
    }
    bool running = s.idle_deadline && !s.idle_passed;
    if (running && s.clock.now() >= *s.idle_deadline) {
      running = false;
      if (s.reading) {
        s.idle_passed = true;
        s.down_cancel.emit(asio::cancellation_type::terminal);
      }
    }
    bool woken = false;
    try {
      if (running) {
        woken = co_await guard_nap(s, *s.idle_deadline);
      } else {
        woken = co_await s.guard_wake.notified_unless_cancelled();
      }
    } catch (...) {
      // Cancelled before the wait began. Anything else ends the guard the same way:
      // the down direction must not be left without it.
      woken = false;
    }
    if (!woken) {
      // The relay is being dropped or reset: so is the down direction.
      if (!s.down_ended) {
        s.relay_stopping = true;
        s.down_cancel.emit(asio::cancellation_type::terminal);
      }
      co_return DirectionEnd::Done;
    }
  }
}

// The naive idle limit passed before the node sent anything more.
struct IdleLimitPassed {};

// What one read from the node gave: bytes (0 at the end of the stream), a failure, or
// the idle limit's end.
using NodeRead = std::variant<std::expected<std::size_t, IoError>, IdleLimitPassed>;

// One read. Nothing races it: only the guard may interrupt it, when the idle limit
// passes, and then it is abandoned, which is fine: the stream is done with.
asio::awaitable<NodeRead> read_from_node(RelayState& s, std::span<std::uint8_t> buffer) {
  if (s.idle_deadline && s.clock.now() >= *s.idle_deadline) {
    s.idle_passed = true;
    co_return IdleLimitPassed{};
  }
  s.reading = true;
  std::expected<std::size_t, IoError> read = 0;
  std::exception_ptr failure;
  try {
    read = co_await s.stream.read_some(buffer);
  } catch (...) {
    failure = std::current_exception();
  }
  s.reading = false;
  if (s.idle_passed) {
    // The interruption was the guard's own: what follows (the application's orderly
    // end) must not be cancelled by it. A drop of the relay still ends it.
    co_await asio::this_coro::reset_cancellation_state();
    if (s.relay_stopping) throw std::system_error(make_error_code(asio::error::operation_aborted));
    co_return IdleLimitPassed{};
  }
  if (failure) std::rethrow_exception(failure);
  co_return read;
}

asio::awaitable<DirectionEnd> down_loop(RelayState& s) {
  kuvo_tun::TcpChunk buffer(kRelayReadRoom);
  for (;;) {
    NodeRead outcome = co_await read_from_node(s, buffer);
    if (std::holds_alternative<IdleLimitPassed>(outcome)) {
      kInstanceLog.trace("{}: чтение из туннеля кончилось на {} Б: {}", s.source, s.down, kNaiveIdleText);
      s.down_done = true;
      // Our own limit, not a broken node: the application gets an orderly end.
      co_await s.conn.shutdown_write();
      co_return DirectionEnd::Done;
    }
    auto& read = std::get<0>(outcome);
    if (read && *read > 0) {
      const std::size_t n = *read;
      s.down += n;
      if (s.flow.totals) s.flow.totals->download.fetch_add(n, std::memory_order_relaxed);
      if (s.idle_deadline) s.idle_deadline = s.clock.now() + kNaiveIdleAfterFin;
      // A large read hands the buffer itself to the stack, and a fresh one (not zeroed:
      // reads fill it) takes its place; a small one is copied out so that a queued chunk
      // does not hold 32 KiB for a few bytes.
      kuvo_tun::TcpChunk chunk;
      if (n * 4 >= buffer.size()) {
        buffer.resize(n);
        chunk = std::move(buffer);
        buffer = kuvo_tun::TcpChunk(kRelayReadRoom);
      } else {
        chunk.resize(n);
        std::memcpy(chunk.data(), buffer.data(), n);
      }
      if (!co_await s.conn.write_chunk(std::move(chunk))) {
        kInstanceLog.trace("{}: приложение ушло, принято {} Б", s.source, s.down);
        s.down_done = true;
        co_return DirectionEnd::Done;
      }
      continue;
    }
    if (read) {
      kInstanceLog.trace("{}: нода закончила, принято {} Б", s.source, s.down);
      co_await s.conn.shutdown_write();
      s.down_done = true;
      co_return DirectionEnd::Done;
    }
    const IoError& error = read.error();
    if (s.down == 0 && error.is_blocked_by_node()) {
      if (const std::string* name = s.flow.target.name()) {
        kInstanceLog.debug("{}: нода не проводит (список блокировки), запоминаю", s.target);
        if (s.flow.blocked) s.flow.blocked->remember_blocked_name(*name);
      }
      co_await s.conn.close_conn();
      s.down_done = true;
      co_return DirectionEnd::Reset;
    }
    kInstanceLog.trace("{}: чтение из туннеля кончилось на {} Б: {}", s.source, s.down, error.text());
    s.down_done = true;
    // A node that breaks off must not look like a complete response.
    co_await s.conn.close_conn();
    co_return DirectionEnd::Reset;
  }
}

// The down direction; however it ends, the guard learns it.
asio::awaitable<DirectionEnd> down_direction(RelayState& s) {
  DirectionEnd end = DirectionEnd::Done;
  std::exception_ptr failure;
  try {
    end = co_await down_loop(s);
  } catch (...) {
    failure = std::current_exception();
  }
  s.down_ended = true;
  s.guard_wake.notify_one();
  if (failure) std::rethrow_exception(failure);
  co_return end;
}

// The group's cancellation rule: a reset ends the other direction at once.
struct ResetEndsRelay {
  asio::cancellation_type_t operator()(const std::exception_ptr& error, DirectionEnd end) const {
    return error || end == DirectionEnd::Reset ? asio::cancellation_type::terminal
                                               : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<void> relay_tcp(kuvo_tun::TunTcpConn& conn, RelayStream& stream, const RelayFlow& flow,
                                rt::Clock& clock) {
  RelayState state(conn, stream, flow, clock);
  const auto executor = co_await asio::this_coro::executor;
  // The down direction answers to its own signal instead of the group's; the guard
  // passes the group's on to it.
  auto down =
      asio::async_initiate<const asio::experimental::deferred_t&, void(std::exception_ptr, DirectionEnd)>(
          [&state, executor](auto handler) {
            asio::co_spawn(executor, down_direction(state),
                           asio::bind_cancellation_slot(state.down_cancel.slot(), std::move(handler)));
          },
          asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, up_direction(state), asio::experimental::deferred), std::move(down),
      asio::co_spawn(executor, guard_down(state), asio::experimental::deferred));
  auto ended = co_await group.async_wait(ResetEndsRelay{}, asio::use_awaitable);
  (void)ended;
}

}  // namespace kuvo_core
