// Admission: packets read from the device and commands from the flows, before the
// TCP/IP interface steps.
#include "kuvo-tun/stack_admission.h"

#include "kuvo-common/log.h"

namespace kuvo_tun {

using kuvo_common::SocketAddr;
namespace rt = kuvo_common::runtime;

namespace {

constexpr kuvo_common::Logger kAdmissionLog{"kuvo_tun::stack"};
constexpr kuvo_common::Logger kUdpLog{"kuvo_tun::udp"};

constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kRxBlock = 32768;
constexpr std::size_t kTxBlock = 131072;

// Whether the SYN goes on to the stack (which answers it: SYN-ACK, or a reset when no
// socket listens); false drops it unanswered.
bool admit_tcp_conn(StackState& s, const SocketAddr& client, const SocketAddr& destination) {
  const Endpoints endpoints{client, destination};
  if (s.by_endpoints.contains(endpoints)) return true;  // a repeated SYN goes to the existing socket
  if (s.conns.size() >= kMaxConnections) {
    kAdmissionLog.debug("TUN: соединений уже {}, новое не принято", s.conns.size());
    return true;  // no socket listens, so the stack answers the SYN with a reset
  }
  auto rx = std::make_unique<MemoryBlock>(kRxBlock);
  auto tx = std::make_unique<MemoryBlock>(kTxBlock);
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
  auto [data_tx, data_rx] = rt::channel<Bytes>(kTcpDataCapacity);
  auto shared = std::make_shared<TcpConnShared>();
  auto sent = s.tcp_announce.try_send(
      TunTcpConn(client, destination, std::move(data_rx), shared, s.wake, s.command_sender, id));
  if (!sent) {
    s.iface.remove_socket(handle);
    // The run task has gone: this stack is being replaced. Unanswered, the SYN is sent
    // again and the next instance takes it; a reset would refuse a connection it could.
    if (sent.error().kind == rt::ChannelError::Closed) return false;
    kAdmissionLog.debug("TUN: соединение {} → {} не принято, ядро занято", client.to_string(),
                        destination.to_string());
    return true;
  }
  StackTcpConn conn{{},     endpoints,     std::move(data_tx), std::move(shared),
                    handle, std::move(rx), std::move(tx)};
  s.conns.emplace(id, std::move(conn));
  s.by_endpoints.emplace(endpoints, id);
  return true;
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
  auto [tx, rx] = rt::channel<Bytes>(kUdpSessionCapacity);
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

}  // namespace

void apply_tcp_command(StackState& s, TunTcpCommand command) {
  auto it = s.conns.find(command.id);
  if (it == s.conns.end()) return;  // already removed: its permits are closed, none comes back
  switch (command.kind) {
    case TcpCommandKind::Data: it->second.pending.push_back({std::move(command.chunk), 0}); break;
    case TcpCommandKind::ShutdownWrite: it->second.shutdown_requested = true; break;
    case TcpCommandKind::Close: it->second.close_requested = true; break;
  }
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

}  // namespace kuvo_tun
