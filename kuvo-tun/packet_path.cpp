#include "kuvo-tun/packet_path.h"

namespace kuvo_tun {

using kuvo_common::SocketAddr;

bool send_udp_reply(const TunUdpReply& reply, const SocketAddr& source, Bytes payload) {
  TunReplyDatagram datagram{std::move(payload), source.port == 0 ? reply.destination : source, reply.client,
                            false};
  auto sender = reply.sender;
  auto sent = sender.try_send(std::move(datagram));
  if (sent && reply.stack_wake) reply.stack_wake->notify_one();
  return sent || sent.error().kind != kuvo_common::runtime::ChannelError::Closed;
}

void send_udp_refusal(const TunUdpReply& reply) {
  auto sender = reply.sender;
  if (sender.try_send(TunReplyDatagram{{}, reply.destination, reply.client, true}) && reply.stack_wake) {
    reply.stack_wake->notify_one();
  }
}

asio::awaitable<std::optional<Bytes>> TunTcpConn::read_chunk() {
  // A chunk already waiting is taken at once: a parked wait costs a trip through the
  // scheduler, once per chunk under load.
  std::optional<Bytes> chunk;
  if (auto ready = data_.try_recv()) {
    chunk = std::move(*ready);
  } else if (ready.error() == kuvo_common::runtime::TryRecvError::Empty) {
    chunk = co_await data_.recv();
  }
  // The stack sets the flag before it looks for room and clears it only once it found
  // some, so a swap here never misses a stack that is waiting for this read.
  if (chunk && shared_->room.exchange(false)) stack_wake_->notify_one();
  co_return chunk;
}

asio::awaitable<void> TunTcpConn::read_chunks(std::vector<Bytes>& out, std::size_t max) {
  std::optional<Bytes> first = co_await read_chunk();
  if (!first) co_return;
  out.push_back(std::move(*first));
  bool took = false;
  while (out.size() < max) {
    auto more = data_.try_recv();
    if (!more) break;
    out.push_back(std::move(*more));
    took = true;
  }
  if (took && shared_->room.exchange(false)) stack_wake_->notify_one();
}

asio::awaitable<bool> TunTcpConn::write_chunk(TcpChunk chunk) {
  // Given back when the send fails or is abandoned; kept once the chunk is queued.
  // A free permit is taken at once: a parked wait costs a trip through the scheduler.
  auto held = shared_->permits.try_acquire();
  if (!held) {
    if (held.error() == kuvo_common::runtime::TryAcquireError::Closed) co_return false;
    auto waited = co_await shared_->permits.acquire();
    if (!waited) co_return false;
    held = std::move(*waited);
  }
  TunTcpCommand command{TcpCommandKind::Data, id_, std::move(chunk)};
  // Room now (and nobody waiting before us): no trip through the scheduler.
  auto at_once = commands_.try_send(std::move(command));
  if (!at_once) {
    if (at_once.error().kind == kuvo_common::runtime::ChannelError::Closed) co_return false;
    auto sent = co_await commands_.send(std::move(at_once.error().value));
    if (!sent) co_return false;
  }
  held->forget();  // the stack gives it back once the chunk is in the socket
  stack_wake_->notify_one();
  co_return true;
}

asio::awaitable<void> TunTcpConn::shutdown_write() { return send_bare(TcpCommandKind::ShutdownWrite); }

asio::awaitable<void> TunTcpConn::close_conn() { return send_bare(TcpCommandKind::Close); }

asio::awaitable<void> TunTcpConn::send_bare(TcpCommandKind kind) {
  TunTcpCommand command{kind, id_, {}};
  if (co_await commands_.send(std::move(command))) stack_wake_->notify_one();
}

}  // namespace kuvo_tun
