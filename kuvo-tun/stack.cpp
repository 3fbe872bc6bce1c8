#include "kuvo-tun/stack.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <random>
#include <unordered_map>

#include "kuvo-common/log.h"
#include "kuvo-tun/classifier.h"
#include "kuvo-tun/packet_builder.h"
#include "kuvo-tun/packet_pool.h"
#include "kuvo-tun/stack_stats.h"
#include "kuvo-tun/stack_wake.h"
#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/interface.h"
#include "kuvo-tun/tcpip/vnet_header.h"

static_assert(kuvo_tun::tun_vnet_header_size == kuvo_tun::tcpip::kVnetHeaderLen);
#include "kuvo-tun/udp_sessions.h"

namespace kuvo_tun {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
using kuvo_common::SocketAddr;
namespace rt = kuvo_common::runtime;
using tcpip::TcpState;

namespace {

constexpr kuvo_common::Logger kLog{"kuvo_tun::stack"};
constexpr kuvo_common::Logger kUdpLog{"kuvo_tun::udp"};

constexpr std::size_t max_connections = 512;
constexpr std::size_t rx_block = 32768;
constexpr std::size_t tx_block = 131072;
constexpr std::size_t chunk_size = 16384;
constexpr int reads_per_wake = 32;
constexpr int commands_per_wake = 32;
constexpr int replies_per_wake = 32;
constexpr int steps_per_event = 64;
// Free heap kept per worker before memory goes back to the system.
constexpr int heap_trim_threshold = 16 << 20;
// How long the loop keeps its worker while work keeps arriving.
constexpr std::chrono::milliseconds busy_slice{10};

// A socket buffer: an anonymous mapping, or a zeroed heap block when mapping fails.
class MemoryBlock {
 public:
  explicit MemoryBlock(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      heap_ = std::make_unique<std::uint8_t[]>(size);
      data_ = heap_.get();
    } else {
      data_ = static_cast<std::uint8_t*>(p);
    }
  }
  ~MemoryBlock() {
    if (!heap_ && data_ != nullptr) ::munmap(data_, size_);
  }
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  std::span<std::uint8_t> span() { return {data_, size_}; }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  std::unique_ptr<std::uint8_t[]> heap_;
};

struct Endpoints {
  SocketAddr client;
  SocketAddr destination;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};
struct EndpointsHash {
  std::size_t operator()(const Endpoints& e) const noexcept {
    return std::hash<SocketAddr>{}(e.client) * 31 + std::hash<SocketAddr>{}(e.destination);
  }
};

struct PendingChunk {
  Bytes bytes;
  std::size_t offset = 0;  // bytes already in the socket
};

struct StackTcpConn {
  std::deque<PendingChunk> pending;
  Endpoints endpoints;
  rt::Sender<Bytes> data;
  std::shared_ptr<TcpConnShared> shared;
  tcpip::SocketHandle socket;
  std::unique_ptr<MemoryBlock> rx_memory;
  std::unique_ptr<MemoryBlock> tx_memory;
  bool shutdown_requested = false;
  bool was_established = false;
  bool close_requested = false;
  bool data_ended = false;
};

struct StackState {
  tcpip::Interface iface;
  std::deque<PacketBuffer> inbound;
  std::deque<PacketBuffer> transmit;
  PacketPool pool;
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(tun_read_size);
  UdpSessionTable<rt::Sender<Bytes>> udp;
  std::optional<StackStats> stats;
  std::shared_ptr<TunDevice> device;
  std::unordered_map<std::uint64_t, StackTcpConn> conns;
  std::unordered_map<Endpoints, std::uint64_t, EndpointsHash> by_endpoints;
  // The stack's one wake-up: flows ring it for commands, replies and room made.
  std::shared_ptr<rt::Notify> wake;
  rt::Sender<TunTcpConn> tcp_announce;
  rt::Sender<TunUdpSession> udp_announce;
  rt::Sender<TunReplyDatagram> reply_sender;
  rt::Sender<TunTcpCommand> command_sender;
  std::uint64_t next_id = 0;
  TunAddresses addresses;
  std::shared_ptr<rt::Clock> clock;
  // Bytes of virtio-net header in front of every packet read (0 without offload);
  // kept in front in the inbound queue and parsed again when the stack takes it.
  std::size_t header_size = 0;

  tcpip::Instant stack_now() const { return std::chrono::time_point_cast<tcpip::Duration>(clock->now()); }
};

// Whether the SYN goes on to the stack (which answers it: SYN-ACK, or a reset when no
// socket listens); false drops it unanswered.
bool admit_tcp_conn(StackState& s, const SocketAddr& client, const SocketAddr& destination) {
  const Endpoints endpoints{client, destination};
  if (s.by_endpoints.contains(endpoints)) return true;  // a repeated SYN goes to the existing socket
  if (s.conns.size() >= max_connections) {
    kLog.debug("TUN: соединений уже {}, новое не принято", s.conns.size());
    return true;  // no socket listens, so the stack answers the SYN with a reset
  }
  auto rx = std::make_unique<MemoryBlock>(rx_block);
  auto tx = std::make_unique<MemoryBlock>(tx_block);
  if (destination.port == 0) return true;
  tcpip::TcpSocket socket(rx->span(), tx->span());
  socket.set_timeout(std::chrono::seconds(120));
  socket.set_keep_alive(std::chrono::seconds(30));
  socket.set_ack_delay(std::nullopt);
  socket.set_nagle_enabled(false);
  const tcpip::SocketHandle handle = s.iface.add_socket(std::move(socket));
  if (!s.iface.listen(handle, destination, client)) {
    s.iface.remove_socket(handle);  // wrong family or a bad endpoint: the stack drops the SYN
    return true;
  }
  const std::uint64_t id = s.next_id++;
  auto [data_tx, data_rx] = rt::channel<Bytes>(tcp_data_capacity);
  auto shared = std::make_shared<TcpConnShared>();
  auto sent = s.tcp_announce.try_send(
      TunTcpConn(client, destination, std::move(data_rx), shared, s.wake, s.command_sender, id));
  if (!sent) {
    s.iface.remove_socket(handle);
    // The run task has gone: this stack is being replaced. Unanswered, the SYN is sent
    // again and the next instance takes it; a reset would refuse a connection it could.
    if (sent.error().kind == rt::ChannelError::Closed) return false;
    kLog.debug("TUN: соединение {} → {} не принято, ядро занято", client.to_string(),
               destination.to_string());
    return true;
  }
  StackTcpConn conn{{},     endpoints,     std::move(data_tx), std::move(shared),
                    handle, std::move(rx), std::move(tx)};
  s.conns.emplace(id, std::move(conn));
  s.by_endpoints.emplace(endpoints, id);
  return true;
}

void apply_tcp_command(StackState& s, TunTcpCommand command) {
  auto it = s.conns.find(command.id);
  if (it == s.conns.end()) return;  // already removed: its permits are closed, none comes back
  switch (command.kind) {
    case TcpCommandKind::Data: it->second.pending.push_back({std::move(command.chunk), 0}); break;
    case TcpCommandKind::ShutdownWrite: it->second.shutdown_requested = true; break;
    case TcpCommandKind::Close: it->second.close_requested = true; break;
  }
}

void handle_udp(StackState& s, std::span<const std::uint8_t> packet, const PacketInfo& info) {
  const auto payload = udp_payload(packet, info);
  const UdpSessionKey key{{info.src, info.src_port}, {info.dst, info.dst_port}};
  if (s.stats) s.stats->sample = StackStats::Sample{key.client, key.destination, payload.size()};
  const auto now = s.clock->now();
  s.udp.sweep(now);
  if (auto* entry = s.udp.find(key)) {
    entry->last_activity = now;
    auto sent = entry->sender.try_send(Bytes(payload.begin(), payload.end()));
    if (sent || sent.error().kind == rt::ChannelError::Full) return;  // full: dropped, session stays
    s.udp.remove(key);                                                // the flow task has gone: start over
  }
  auto [tx, rx] = rt::channel<Bytes>(udp_session_capacity);
  (void)tx.try_send(Bytes(payload.begin(), payload.end()));
  TunUdpSession session{key.client, key.destination,
                        TunUdpReply{key.client, key.destination, s.reply_sender, s.wake}, std::move(rx)};
  if (!s.udp_announce.try_send(std::move(session))) {
    kUdpLog.debug("UDP: сессия {} → {} не принята, ядро занято", key.client.to_string(),
                  key.destination.to_string());
    return;
  }
  s.udp.insert(key, std::move(tx), now);
}

void classify_tun_packet(StackState& s, PacketBuffer packet) {
  if (s.stats) ++s.stats->packets_in;
  if (packet.size() < s.header_size) {
    if (s.stats) ++s.stats->other;
    return;
  }
  // Checksums are not verified here: the stack checks TCP's (unless the kernel vouched
  // for it), and UDP's stays the sender's business as on any router.
  const auto ip = std::span<const std::uint8_t>(packet).subspan(s.header_size);
  const PacketInfo info = inspect_tun_packet(ip, s.addresses);
  switch (info.verdict) {
    case PacketVerdict::Malformed:
      if (s.stats) ++s.stats->other;
      return;  // released, not pooled
    case PacketVerdict::Dropped:
      if (s.stats) ++s.stats->dropped;
      s.pool.give_back(std::move(packet));
      return;
    case PacketVerdict::Other:
      if (s.stats) ++s.stats->other;
      s.pool.give_back(std::move(packet));
      return;
    case PacketVerdict::Udp:
      if (s.stats) ++s.stats->udp;
      if (info.transport_size() >= 8) handle_udp(s, ip, info);
      s.pool.give_back(std::move(packet));
      return;
    case PacketVerdict::Tcp: break;
  }
  if (s.stats) ++s.stats->tcp;
  if (info.opens_connection && !admit_tcp_conn(s, {info.src, info.src_port}, {info.dst, info.dst_port})) {
    s.pool.give_back(std::move(packet));
    return;
  }
  s.inbound.push_back(std::move(packet));
}

// One pass over every connection: bytes both ways, shutdowns, aborts (each with its
// reset), removals. Returns whether bytes moved.
bool connection_pass(StackState& s, std::vector<std::uint64_t>& finished) {
  if (s.stats) s.stats->connections = s.conns.size();
  bool moved = false;
  for (auto& [id, c] : s.conns) {
    tcpip::TcpSocket* socket = s.iface.socket(c.socket);
    if (c.close_requested) {
      s.iface.reset_socket(c.socket);
      finished.push_back(id);
      continue;
    }
    if (s.stats) {
      std::size_t waiting = 0;
      for (const auto& p : c.pending) waiting += p.bytes.size() - p.offset;
      s.stats->largest_waiting = std::max<std::uint64_t>(s.stats->largest_waiting, waiting);
      s.stats->largest_socket_queue =
          std::max<std::uint64_t>(s.stats->largest_socket_queue, socket->send_queue());
    }
    // Flow → application.
    const auto writable = [&] {
      return (socket->state() == TcpState::Established || socket->state() == TcpState::CloseWait) &&
             socket->send_queue() < socket->send_capacity();
    };
    while (!c.pending.empty() && writable()) {
      PendingChunk& head = c.pending.front();
      const std::size_t n =
          socket->send_slice({head.bytes.data() + head.offset, head.bytes.size() - head.offset});
      if (n > 0) moved = true;
      head.offset += n;
      if (head.offset < head.bytes.size()) break;  // partly in: its permit stays taken
      c.pending.pop_front();
      c.shared->permits.add(1);
    }
    if (!c.pending.empty() && !writable() && s.stats) ++s.stats->buffer_refusals;
    // Half-close toward the application, after everything pending.
    if (c.shutdown_requested && c.pending.empty()) {
      if (socket->state() == TcpState::Established || socket->state() == TcpState::CloseWait) socket->close();
    }
    // Application → flow.
    while (socket->recv_queue() > 0 && !c.data_ended) {
      c.shared->room.store(true);
      auto place = c.data.try_reserve();
      if (!place) break;  // the flow's next read clears the flag and wakes us
      c.shared->room.store(false);
      // Straight from the ring into the chunk: one copy, no zero fill.
      const tcpip::RingRegions ring = socket->recv_regions();
      const std::size_t first = std::min(ring.first.size(), chunk_size);
      const std::size_t second = std::min(ring.second.size(), chunk_size - first);
      Bytes chunk;
      chunk.reserve(first + second);
      chunk.insert(chunk.end(), ring.first.begin(), ring.first.begin() + static_cast<std::ptrdiff_t>(first));
      chunk.insert(chunk.end(), ring.second.begin(),
                   ring.second.begin() + static_cast<std::ptrdiff_t>(second));
      socket->recv_consume(first + second);  // reopens the window by as much
      std::move(*place).send(std::move(chunk));
      moved = true;
    }
    // End of data toward the flow.
    if (!c.was_established &&
        (socket->state() == TcpState::Established || socket->state() == TcpState::CloseWait)) {
      c.was_established = true;
    }
    if (c.was_established && !c.data_ended) {
      const TcpState st = socket->state();
      if (st != TcpState::Established && st != TcpState::FinWait1 && st != TcpState::FinWait2 &&
          socket->recv_queue() == 0) {
        c.data.close();
        c.data_ended = true;
      }
    }
    // In TimeWait the application's last bytes may still wait for room in the flow's
    // channel; the connection goes once they are handed over.
    if ((socket->state() == TcpState::Closed ||
         (socket->state() == TcpState::TimeWait && socket->recv_queue() == 0)) &&
        c.pending.empty()) {
      finished.push_back(id);
    }
  }
  return moved;
}

// Removes the connections the pass found finished: channels end, permits close, memory
// is released.
void remove_connections(StackState& s, const std::vector<std::uint64_t>& finished) {
  for (std::uint64_t id : finished) {
    auto node = s.conns.extract(id);
    StackTcpConn& c = node.mapped();
    c.shared->permits.close();
    s.iface.remove_socket(c.socket);
    s.by_endpoints.erase(c.endpoints);
  }
}

class StackLoop {
 public:
  StackLoop(StackState& s, StackInputs& in) : s_(s), in_(in) {}

  asio::awaitable<void> run() {
    auto tick = s_.clock->now();
    const auto executor = co_await asio::this_coro::executor;
    StackWake wake(s_.wake, executor);
    std::vector<std::uint8_t> reply_buffer;
    reply_buffer.reserve(reply_build_capacity);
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
      std::optional<rt::Clock::Instant> deadline;
      if (auto delay = s_.iface.poll_delay(s_.stack_now())) {
        if (delay->count() == 0 && s_.stats) ++s_.stats->immediate_polls;
        deadline = now + *delay;
      }
      if (auto expiry = s_.udp.next_expiry()) {
        const auto udp_deadline = std::max(s_.udp.last_sweep() + std::chrono::seconds(1), *expiry);
        if (!deadline || udp_deadline < *deadline) deadline = udp_deadline;
      }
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
        if (busy_now - busy_since >= busy_slice || s_.tcp_announce.is_closed()) {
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
      if (s_.stats) ++s_.stats->idle;
    }
  }

 private:
  // Packets, commands and replies that are already waiting, without blocking: whether
  // any was taken, or an error when the device failed.
  asio::awaitable<std::optional<bool>> take_ready(bool& replies_open, bool& commands_open,
                                                  std::vector<std::uint8_t>& reply_buffer) {
    bool taken = false;
    for (int i = 0; i < reads_per_wake; ++i) {
      auto n = s_.device->try_read(s_.read_buffer);
      if (!n) {
        if (n.error().kind() == IoErrorKind::WouldBlock) break;
        kLog.warn("TUN: чтение кончилось: {}", n.error().text());
        co_return std::nullopt;
      }
      if (*n == 0) break;
      take_packet(*n);
      taken = true;
    }
    for (int i = 0; commands_open && i < commands_per_wake; ++i) {
      auto command = in_.commands.try_recv();
      if (!command) {
        commands_open = command.error() != rt::TryRecvError::Closed;
        break;
      }
      apply_tcp_command(s_, std::move(*command));
      taken = true;
    }
    for (int i = 0; replies_open && i < replies_per_wake; ++i) {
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
        if (!written) kLog.debug("TUN: отказ ICMP не записан: {}", written.error().text());
      }
      co_return false;
    }
    if (auto* entry = s_.udp.find({reply.destination, reply.source})) entry->last_activity = s_.clock->now();
    if (build_udp_reply(buffer, reply.source, reply.destination, reply.payload.data(),
                        reply.payload.size())) {
      auto written = co_await s_.device->write_ip(buffer);
      if (!written) kLog.debug("TUN: ответ UDP не записан: {}", written.error().text());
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
        kLog.warn("TUN: пакет не записан: {}", written.error().text());
        if (written.error().kind() == IoErrorKind::BrokenPipe) co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<bool> run_steps() {
    for (int i = 0; i < steps_per_event; ++i) {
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
  auto [tcp_tx, tcp_rx] = rt::channel<TunTcpConn>(tcp_announce_capacity);
  auto [udp_tx, udp_rx] = rt::channel<TunUdpSession>(udp_announce_capacity);
  auto [reply_tx, reply_rx] = rt::channel<TunReplyDatagram>(udp_reply_capacity);
  auto [cmd_tx, cmd_rx] = rt::channel<TunTcpCommand>(tcp_command_capacity);
  StackInputs inputs{1500,
                     {},
                     30,
                     nullptr,
                     std::move(tcp_tx),
                     std::move(udp_tx),
                     std::move(reply_tx),
                     std::move(reply_rx),
                     std::move(cmd_tx),
                     std::move(cmd_rx),
                     std::make_shared<rt::Notify>(),
                     nullptr};
  return PacketPathChannels{std::move(inputs), std::move(tcp_rx), std::move(udp_rx)};
}

namespace {

std::unique_ptr<StackState> make_stack_state(StackInputs& in) {
  auto iface = tcpip::Interface::create({in.address, in.prefix, in.mtu}, std::random_device{}());
  if (!iface) {
    kLog.warn("TUN: стек не принял адрес {}/{}", in.address.to_string(), in.prefix);
    return nullptr;
  }
  if (!in.clock) in.clock = std::make_shared<rt::SystemClock>();
  auto s = std::unique_ptr<StackState>(
      new StackState{std::move(*iface),
                     {},
                     {},
                     {},
                     std::vector<std::uint8_t>(tun_read_size),
                     UdpSessionTable<rt::Sender<Bytes>>(in.clock->now()),
                     std::nullopt,
                     in.device,
                     {},
                     {},
                     in.wake ? in.wake : std::make_shared<rt::Notify>(),
                     in.tcp_announce,
                     in.udp_announce,
                     in.reply_sender,
                     in.command_sender,
                     0,
                     TunAddresses{in.address, in.prefix, tunnel_dns_address(in.address, in.prefix)},
                     in.clock});
  if (stack_stats_enabled()) s->stats.emplace();
  if (in.device && in.device->vnet_header()) {
    // Segments up to 64 KiB both ways; the kernel splits and checksums them.
    s->iface.enable_offload();
    s->header_size = tun_vnet_header_size;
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
        kLog.debug("TUN: сброс не записан: {}", written.error().text());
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

asio::awaitable<void> stack_task(StackInputs in) {
  // Chunks are allocated by this task and freed by the flows on the other worker (and
  // the other way round), so a worker's heap keeps emptying and refilling. With the
  // default threshold each emptying hands the pages back and the next chunks fault
  // them in again: a tenth of the path's time under load. Up to this much free heap
  // is kept instead.
  static const bool heap_kept = mallopt(M_TRIM_THRESHOLD, heap_trim_threshold) != 0;
  (void)heap_kept;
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
