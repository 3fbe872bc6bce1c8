#pragma once
// The stack task's own state: its TCP/IP interface, the connections it relays, the UDP
// sessions and the channels to the flows. Owned by the stack task alone.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-tun/classifier.h"
#include "kuvo-tun/device.h"
#include "kuvo-tun/packet_path.h"
#include "kuvo-tun/packet_pool.h"
#include "kuvo-tun/stack_stats.h"
#include "kuvo-tun/tcpip/interface.h"
#include "kuvo-tun/udp_sessions.h"

namespace kuvo_tun {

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
  kuvo_common::SocketAddr client;
  kuvo_common::SocketAddr destination;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};
struct EndpointsHash {
  std::size_t operator()(const Endpoints& e) const noexcept {
    return std::hash<kuvo_common::SocketAddr>{}(e.client) * 31 +
           std::hash<kuvo_common::SocketAddr>{}(e.destination);
  }
};

struct PendingChunk {
  TcpChunk bytes;
  std::size_t offset = 0;  // bytes already in the socket
};

struct StackTcpConn {
  std::deque<PendingChunk> pending;
  Endpoints endpoints;
  kuvo_common::runtime::Sender<Bytes> data;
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
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(kTunReadSize);
  UdpSessionTable<kuvo_common::runtime::Sender<Bytes>> udp;
  std::optional<StackStats> stats;
  std::shared_ptr<TunDevice> device;
  std::unordered_map<std::uint64_t, StackTcpConn> conns;
  std::unordered_map<Endpoints, std::uint64_t, EndpointsHash> by_endpoints;
  // The stack's one wake-up: flows ring it for commands, replies and room made.
  std::shared_ptr<kuvo_common::runtime::Notify> wake;
  kuvo_common::runtime::Sender<TunTcpConn> tcp_announce;
  kuvo_common::runtime::Sender<TunUdpSession> udp_announce;
  kuvo_common::runtime::Sender<TunReplyDatagram> reply_sender;
  kuvo_common::runtime::Sender<TunTcpCommand> command_sender;
  std::uint64_t next_id = 0;
  TunAddresses addresses;
  std::shared_ptr<kuvo_common::runtime::Clock> clock;
  // Bytes of virtio-net header in front of every packet read (0 without offload);
  // kept in front in the inbound queue and parsed again when the stack takes it.
  std::size_t header_size = 0;

  tcpip::Instant stack_now() const { return std::chrono::time_point_cast<tcpip::Duration>(clock->now()); }
};

}  // namespace kuvo_tun
