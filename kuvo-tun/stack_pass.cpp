// The pass that moves bytes between the stack's sockets and the flows' channels.
#include "kuvo-tun/stack_pass.h"

#include <algorithm>

namespace kuvo_tun {

using tcpip::TcpState;

namespace {

// The largest chunk handed to a flow at once.
constexpr std::size_t kChunkSize = 16384;

}  // namespace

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
    bool partly_in = false;
    while (!c.pending.empty() && writable()) {
      PendingChunk& head = c.pending.front();
      const std::size_t n =
          socket->send_slice({head.bytes.data() + head.offset, head.bytes.size() - head.offset});
      if (n > 0) moved = true;
      head.offset += n;
      partly_in = head.offset < head.bytes.size();
      if (partly_in) break;  // its permit stays taken
      c.pending.pop_front();
      c.shared->permits.add_permits(1);
    }
    // A refusal is a pass that could move nothing more in; filling the buffer with part
    // of a chunk is not one.
    if (!c.pending.empty() && !partly_in && !writable() && s.stats) ++s.stats->buffer_refusals;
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
      const std::size_t first = std::min(ring.first.size(), kChunkSize);
      const std::size_t second = std::min(ring.second.size(), kChunkSize - first);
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

void remove_connections(StackState& s, const std::vector<std::uint64_t>& finished) {
  for (std::uint64_t id : finished) {
    auto node = s.conns.extract(id);
    StackTcpConn& c = node.mapped();
    c.shared->permits.close();
    s.iface.remove_socket(c.socket);
    s.by_endpoints.erase(c.endpoints);
  }
}

}  // namespace kuvo_tun
