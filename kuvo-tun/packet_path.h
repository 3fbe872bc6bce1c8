#pragma once
// The messages that cross between the stack task and the flow tasks: announced TCP
// connections and their commands, announced UDP sessions and their replies.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/semaphore.h"
#include "kuvo-tun/tcp_chunk.h"

namespace kuvo_tun {

using Bytes = std::vector<std::uint8_t>;

// Capacities of the channels between the stack task and the rest of the engine.
inline constexpr std::size_t kTcpAnnounceCapacity = 64;
inline constexpr std::size_t kUdpAnnounceCapacity = 64;
inline constexpr std::size_t kTcpCommandCapacity = 256;
inline constexpr std::size_t kUdpReplyCapacity = 256;
inline constexpr std::size_t kTcpDataCapacity = 4;
inline constexpr std::size_t kTcpWritePermits = 4;
inline constexpr std::size_t kUdpSessionCapacity = 64;

struct TunReplyDatagram {
  Bytes payload;
  kuvo_common::SocketAddr source;
  kuvo_common::SocketAddr destination;  // the application
  bool refuse = false;                  // answer with ICMP port unreachable instead; payload unused
};

// How a UDP session's replies reach its application socket.
struct TunUdpReply {
  kuvo_common::SocketAddr client;       // the destination of replies
  kuvo_common::SocketAddr destination;  // what the session was opened to
  kuvo_common::runtime::Sender<TunReplyDatagram> sender;
  // Rung after each reply: the stack waits on it, not on the channel.
  std::shared_ptr<kuvo_common::runtime::Notify> stack_wake = nullptr;
};

// Offers one reply without waiting; a source with port 0 becomes the session's
// destination. False only when the stack has ended; a full channel loses the reply.
bool send_udp_reply(const TunUdpReply& reply, const kuvo_common::SocketAddr& source, Bytes payload);
// Asks the stack to refuse the session with ICMP port unreachable; lost when full.
void send_udp_refusal(const TunUdpReply& reply);

struct TunUdpSession {
  kuvo_common::SocketAddr src;
  kuvo_common::SocketAddr dst;
  TunUdpReply reply;
  kuvo_common::runtime::Receiver<Bytes> datagrams;
};

enum class TcpCommandKind : std::uint8_t { Data, ShutdownWrite, Close };

struct TunTcpCommand {
  TcpCommandKind kind;
  std::uint64_t id;
  TcpChunk chunk;  // Data only
};

// What a TCP connection shares between the stack and its flow task.
struct TcpConnShared {
  std::atomic<bool> room{false};  // set while the stack waits for room in the data channel
  // A flow takes one per chunk; the stack gives it back once the chunk is wholly in
  // the socket's send buffer, and closes the set when it drops the connection.
  kuvo_common::runtime::Semaphore permits{kTcpWritePermits};
};

// The flow side of one TCP connection that the stack accepted.
class TunTcpConn {
 public:
  TunTcpConn(kuvo_common::SocketAddr src, kuvo_common::SocketAddr dst,
             kuvo_common::runtime::Receiver<Bytes> data, std::shared_ptr<TcpConnShared> shared,
             std::shared_ptr<kuvo_common::runtime::Notify> stack_wake,
             kuvo_common::runtime::Sender<TunTcpCommand> commands, std::uint64_t id)
      : src(src),
        dst(dst),
        data_(std::move(data)),
        shared_(std::move(shared)),
        stack_wake_(std::move(stack_wake)),
        commands_(std::move(commands)),
        id_(id) {}

  kuvo_common::SocketAddr src;
  kuvo_common::SocketAddr dst;
  std::uint64_t id() const { return id_; }

  // The next chunk the application sent; nothing once it has finished or the
  // connection is gone (and nothing again after that).
  asio::awaitable<std::optional<Bytes>> read_chunk();
  // Waits for the next chunk like read_chunk, then also takes the chunks already
  // waiting behind it, up to `max` in all; appends them to `out`. Nothing appended
  // means the end.
  asio::awaitable<void> read_chunks(std::vector<Bytes>& out, std::size_t max);
  // True when the chunk is queued for the application; false when the connection is gone.
  asio::awaitable<bool> write_chunk(TcpChunk chunk);
  asio::awaitable<void> shutdown_write();
  asio::awaitable<void> close_conn();

 private:
  // A command without bytes, and the stack's bell after it.
  asio::awaitable<void> send_bare(TcpCommandKind kind);

  kuvo_common::runtime::Receiver<Bytes> data_;
  std::shared_ptr<TcpConnShared> shared_;
  // Rung after every command and when a read makes room the stack waits for.
  std::shared_ptr<kuvo_common::runtime::Notify> stack_wake_;
  kuvo_common::runtime::Sender<TunTcpCommand> commands_;
  std::uint64_t id_;
};

}  // namespace kuvo_tun
