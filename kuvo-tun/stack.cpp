// The stack task's loop: waits for packets, commands, replies and timers, steps the
// TCP/IP interface, runs the connection pass and writes what is due to the device.
#include "kuvo-tun/stack.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "kuvo-common/log.h"
#include "kuvo-tun/packet_builder.h"
#include "kuvo-tun/stack_admission.h"
#include "kuvo-tun/stack_pass.h"
#include "kuvo-tun/stack_state.h"
#include "kuvo-tun/stack_wake.h"
#include "kuvo-tun/tcpip/vnet_header.h"

static_assert(kuvo_tun::kTunVnetHeaderSize == kuvo_tun::tcpip::kVnetHeaderLen);

namespace kuvo_tun {

using kuvo_common::IoErrorKind;
namespace rt = kuvo_common::runtime;

namespace {

constexpr kuvo_common::Logger kStackLog{"kuvo_tun::stack"};

constexpr int kReadsPerWake = 32;
constexpr int kCommandsPerWake = 32;
constexpr int kRepliesPerWake = 32;
constexpr int kStepsPerEvent = 64;
// Free heap kept per worker before memory goes back to the system.
constexpr int kHeapTrimThreshold = 16 << 20;
// How long the loop keeps its worker while work keeps arriving.
constexpr std::chrono::milliseconds kBusySlice{10};

class StackLoop {
 public:
  StackLoop(StackState& s, StackInputs& in) : s_(s), in_(in) {}

  asio::awaitable<void> run() {
    auto tick = s_.clock->now();
    const auto executor = co_await asio::this_coro::executor;
    StackWake wake(s_.wake, executor);
    std::vector<std::uint8_t> reply_buffer;
    reply_buffer.reserve(kReplyBuildCapacity);
    bool replies_open = true, commands_open = true;
    // Work to step that take_ready does not see: what came in while the wake-ups were
    // armed, or room a flow made in a data channel (it only rings the bell).
    bool pending = false;
    auto busy_since = std::chrono::steady_clock::now();
    for (;;) {
      s_.udp.sweep(s_.clock->now());
      if (s_.stats) ++s_.stats->loop_passes;
      if (!co_await flush()) co_return;

      // The next thing due: the stack's next poll, the next UDP expiry or the counters' tick.
      const auto now = s_.clock->now();
      std::optional<rt::Clock::Instant> timer;
      if (auto delay = s_.iface.poll_delay(s_.stack_now())) {
        if (delay->count() == 0 && s_.stats) ++s_.stats->immediate_polls;
        timer = now + *delay;
      }
      if (auto expiry = s_.udp.next_expiry()) {
        const auto udp_deadline = std::max(s_.udp.last_sweep() + std::chrono::seconds(1), *expiry);
        if (!timer || udp_deadline < *timer) timer = udp_deadline;
      }
      std::optional<rt::Clock::Instant> deadline = timer;
      if (s_.stats && (!deadline || tick < *deadline)) deadline = tick;

      auto ready = co_await take_ready(replies_open, commands_open, reply_buffer);
      if (!ready) co_return;
      const bool due = deadline && *deadline <= now;
      if (*ready || pending || due) {
        pending = false;
        if (s_.stats && now >= tick) {
          s_.stats->report_and_reset();
          tick += std::chrono::seconds(1);
        }
        if (!co_await run_steps()) co_return;
        // This task is the path's one serial stage: while it stays busy it keeps its
        // worker and the flows run on the other one. Giving the worker up after every
        // pass made it queue behind every flow woken by that pass, halving the packet
        // rate; it still steps aside now and then for whatever shares its worker, and at
        // once when its run task has gone (an instance being replaced), so that the
        // cancellation lands before this task refuses connections the next instance
        // could take.
        const auto busy_now = std::chrono::steady_clock::now();
        if (busy_now - busy_since >= kBusySlice || s_.tcp_announce.is_closed()) {
          co_await asio::post(executor, asio::use_awaitable);
          const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
          if (cancel.cancelled() != asio::cancellation_type::none) {
            throw std::system_error(asio::error::operation_aborted);
          }
          busy_since = std::chrono::steady_clock::now();
        }
        continue;
      }
      busy_since = std::chrono::steady_clock::now();

      // Idle: every source must ring the bell before the loop sleeps on it. A packet
      // that arrived before the device watch was armed rings nothing, hence one more look.
      wake.watch_device(*s_.device);
      if (deadline) wake.alarm_at(*s_.clock, *deadline);
      ready = co_await take_ready(replies_open, commands_open, reply_buffer);
      if (!ready) co_return;
      if (*ready) {
        pending = true;
        continue;
      }
      co_await wake.wait();
      pending = true;
      // Idle wake-ups are the stack's own timer coming due, not the counters' tick.
      if (s_.stats && timer && s_.clock->now() >= *timer) ++s_.stats->idle;
    }
  }

 private:
  // Packets, commands and replies that are already waiting, without blocking: whether
  // any was taken, or an error when the device failed.
  asio::awaitable<std::optional<bool>> take_ready(bool& replies_open, bool& commands_open,
                                                  std::vector<std::uint8_t>& reply_buffer) {
    bool taken = false;
    for (int i = 0; i < kReadsPerWake; ++i) {
      auto n = s_.device->try_read(s_.read_buffer);
      if (!n) {
        if (n.error().kind() == IoErrorKind::WouldBlock) break;
        kStackLog.warn("TUN: чтение кончилось: {}", n.error().text());
        co_return std::nullopt;
      }
      if (*n == 0) break;
      take_packet(*n);
      taken = true;
    }
    for (int i = 0; commands_open && i < kCommandsPerWake; ++i) {
      auto command = in_.commands.try_recv();
      if (!command) {
        commands_open = command.error() != rt::TryRecvError::Closed;
        break;
      }
      apply_tcp_command(s_, std::move(*command));
      taken = true;
    }
    for (int i = 0; replies_open && i < kRepliesPerWake; ++i) {
      auto reply = in_.replies.try_recv();
      if (!reply) {
        replies_open = reply.error() != rt::TryRecvError::Closed;
        break;
      }
      (void)co_await write_reply(*reply, reply_buffer);
      taken = true;
    }
    co_return taken;
  }

  void take_packet(std::size_t n) {
    PacketBuffer packet = s_.pool.take(n);
    std::copy_n(s_.read_buffer.begin(), n, packet.begin());
    classify_tun_packet(s_, std::move(packet));
  }

  // False when the refusal was written or failed: then no stack step follows.
  asio::awaitable<bool> write_reply(const TunReplyDatagram& reply, std::vector<std::uint8_t>& buffer) {
    if (reply.refuse) {
      if (build_icmp_refusal(buffer, reply.source, reply.destination)) {
        auto written = co_await s_.device->write_ip(buffer);
        if (!written) kStackLog.debug("TUN: отказ ICMP не записан: {}", written.error().text());
      }
      co_return false;
    }
    if (auto* entry = s_.udp.find({reply.destination, reply.source})) entry->last_activity = s_.clock->now();
    if (build_udp_reply(buffer, reply.source, reply.destination, reply.payload.data(),
                        reply.payload.size())) {
      auto written = co_await s_.device->write_ip(buffer);
      if (!written) kStackLog.debug("TUN: ответ UDP не записан: {}", written.error().text());
    }
    co_return true;
  }

  // False when the task must end (broken pipe).
  asio::awaitable<bool> flush() {
    while (!s_.transmit.empty()) {
      PacketBuffer packet = std::move(s_.transmit.front());
      s_.transmit.pop_front();
      if (s_.stats) ++s_.stats->packets_out;
      auto written = co_await s_.device->write(packet);
      s_.pool.give_back(std::move(packet));
      if (!written) {
        kStackLog.warn("TUN: пакет не записан: {}", written.error().text());
        if (written.error().kind() == IoErrorKind::BrokenPipe) co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<bool> run_steps() {
    for (int i = 0; i < kStepsPerEvent; ++i) {
      if (s_.stats) ++s_.stats->stack_steps;
      const auto now = s_.stack_now();
      bool progress = false;
      if (i == 0) {
        while (!s_.inbound.empty()) {
          PacketBuffer packet = std::move(s_.inbound.front());
          s_.inbound.pop_front();
          if (!packet.empty()) progress = true;
          ingest(now, packet);
          s_.pool.give_back(std::move(packet));
        }
      }
      std::vector<std::uint64_t> finished;
      // The pass runs before the emit, so the acknowledgement of what just came in
      // already carries the window that the pass reopened, and bytes the flows queued
      // leave with it: one packet to the device instead of two.
      if (i == 0 && connection_pass(s_, finished)) progress = true;
      if (emit(now) > 0) progress = true;
      if (i == 0) {
        // Removal waits for the emit: a socket that has just entered TimeWait still
        // owes the application the acknowledgement of its FIN.
        remove_connections(s_, finished);
      }
      if (!co_await flush()) co_return false;
      if (!progress) break;
    }
    co_return true;
  }

  void ingest(tcpip::Instant now, std::span<const std::uint8_t> packet) {
    if (s_.header_size == 0) {
      s_.iface.ingest(now, packet);
      return;
    }
    auto header = tcpip::VnetHeader::parse(packet.first(s_.header_size));
    if (!header) return;
    s_.iface.ingest(now, packet.subspan(s_.header_size), *header);
  }

  std::size_t emit(tcpip::Instant now) {
    std::size_t emitted = 0;
    for (;;) {
      auto alloc = [&](std::size_t n) -> std::span<std::uint8_t> {
        s_.transmit.push_back(s_.pool.take(n));
        return s_.transmit.back();
      };
      const tcpip::EmitResult r = s_.iface.emit(now, alloc, 64);
      emitted += r.packets;
      if (!r.cut) break;
    }
    return emitted;
  }

  StackState& s_;
  StackInputs& in_;
};

}  // namespace

PacketPathChannels make_packet_path_channels() {
  auto [tcp_tx, tcp_rx] = rt::channel<TunTcpConn>(kTcpAnnounceCapacity);
  auto [udp_tx, udp_rx] = rt::channel<TunUdpSession>(kUdpAnnounceCapacity);
  auto [reply_tx, reply_rx] = rt::channel<TunReplyDatagram>(kUdpReplyCapacity);
  auto [cmd_tx, cmd_rx] = rt::channel<TunTcpCommand>(kTcpCommandCapacity);
  StackInputs inputs{.mtu = 1500,
                     .address = {},
                     .prefix = 30,
                     .device = nullptr,
                     .tcp_announce = std::move(tcp_tx),
                     .udp_announce = std::move(udp_tx),
                     .reply_sender = std::move(reply_tx),
                     .replies = std::move(reply_rx),
                     .command_sender = std::move(cmd_tx),
                     .commands = std::move(cmd_rx),
                     .wake = std::make_shared<rt::Notify>(),
                     .clock = nullptr};
  return PacketPathChannels{std::move(inputs), std::move(tcp_rx), std::move(udp_rx)};
}

namespace {

std::unique_ptr<StackState> make_stack_state(StackInputs& in) {
  auto iface = tcpip::Interface::create({in.address, in.prefix, in.mtu}, std::random_device{}());
  if (!iface) {
    kStackLog.warn("TUN: стек не принял адрес {}/{}", in.address.to_string(), in.prefix);
    return nullptr;
  }
  if (!in.clock) in.clock = std::make_shared<rt::SystemClock>();
  auto s = std::unique_ptr<StackState>(new StackState{
      .iface = std::move(*iface),
      .inbound = {},
      .transmit = {},
      .pool = {},
      .read_buffer = std::vector<std::uint8_t>(kTunReadSize),
      .udp = UdpSessionTable<rt::Sender<Bytes>>(in.clock->now()),
      .stats = std::nullopt,
      .device = in.device,
      .conns = {},
      .by_endpoints = {},
      .wake = in.wake ? in.wake : std::make_shared<rt::Notify>(),
      .tcp_announce = in.tcp_announce,
      .udp_announce = in.udp_announce,
      .reply_sender = in.reply_sender,
      .command_sender = in.command_sender,
      .next_id = 0,
      .addresses = TunAddresses{in.address, in.prefix, tunnel_dns_address(in.address, in.prefix)},
      .clock = in.clock,
      .header_size = 0});
  if (stack_stats_enabled()) s->stats.emplace();
  if (in.device && in.device->vnet_header()) {
    // Segments up to 64 KiB both ways; the kernel splits and checksums them.
    s->iface.enable_offload();
    s->header_size = kTunVnetHeaderSize;
  }
  return s;
}

// A cancelled stack task belongs to an instance that is being replaced: its
// connections go with it, and each application that already talked on one gets a
// reset now instead of waiting on a connection that no longer exists. Written without
// waiting, since a cancelled task cannot wait any more; a full device loses them.
void reset_every_connection(StackState& s) {
  std::vector<std::uint8_t> packet;
  const auto write_queued = [&s, &packet] {
    auto alloc = [&packet](std::size_t n) -> std::span<std::uint8_t> {
      packet.resize(n);
      return packet;
    };
    // One packet per emit: each is written before the buffer is reused.
    while (s.iface.emit(s.stack_now(), alloc, 1).packets == 1) {
      if (auto written = s.device->try_write(packet); !written) {
        kStackLog.debug("TUN: сброс не записан: {}", written.error().text());
      }
    }
  };
  std::size_t queued = 0;
  for (const auto& [id, c] : s.conns) {
    s.iface.reset_socket(c.socket);  // none for a connection still in its handshake
    // Written in batches: the stack holds only so many resets between two emits.
    if (++queued % 32 == 0) write_queued();
  }
  write_queued();
}

}  // namespace

void keep_worker_heaps() {
  // Chunks are allocated by the stack task and freed by the flows on the other worker
  // (and the other way round), so a worker's heap keeps emptying and refilling. With
  // the default threshold each emptying hands the pages back and the next chunks fault
  // them in again: a tenth of the path's time under load. Up to this much free heap is
  // kept instead.
  (void)mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
}

asio::awaitable<void> stack_task(StackInputs in) {
  std::unique_ptr<StackState> s = make_stack_state(in);
  if (!s) co_return;
  StackLoop loop(*s, in);
  try {
    co_await loop.run();
  } catch (...) {
    reset_every_connection(*s);
    throw;
  }
}

}  // namespace kuvo_tun
