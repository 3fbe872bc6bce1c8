#pragma once
// UDP associations shared by every session of one application socket through one node
// outbound: opening a UDP-over-TCP stream or a hysteria2 UDP session costs a round trip
// to the node, so a socket that talks to many addresses (a game, a torrent client)
// opens one. Replies come back through one pump with the remote's own address.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/async_mutex.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/target_host.h"
#include "kuvo-transport/outbound.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_core {

struct TrafficTotals;

// Replies are received into one buffer of this size per association.
inline constexpr std::size_t kUdpReplyBuffer = 65535;

// The reply buffer of one association: a private anonymous mapping, or a zeroed heap
// block when mapping fails.
class UdpReplyBuffer {
 public:
  UdpReplyBuffer();
  ~UdpReplyBuffer();
  UdpReplyBuffer(const UdpReplyBuffer&) = delete;
  UdpReplyBuffer& operator=(const UdpReplyBuffer&) = delete;
  std::span<std::uint8_t> bytes() { return {data_, kUdpReplyBuffer}; }

 private:
  std::uint8_t* data_ = nullptr;
  bool mapped_ = false;
};

// One association and the sessions' hold on it. The slot keeps only a weak reference:
// the association lives while some session uses it.
class SharedUdpAssoc {
 public:
  SharedUdpAssoc(std::shared_ptr<std::atomic<bool>> closed, kuvo_common::runtime::Task<void> pump,
                 kuvo_transport::UdpAssociation send_half)
      : closed_(std::move(closed)), pump_(std::move(pump)), send_half_(std::move(send_half)) {}

  bool closed() const { return closed_->load(std::memory_order_acquire); }

 private:
  friend asio::awaitable<kuvo_common::EngineResult<void>> send_shared_udp(SharedUdpAssoc&,
                                                                          const kuvo_common::SocketAddr&,
                                                                          std::span<const std::uint8_t>);
  std::shared_ptr<std::atomic<bool>> closed_;  // only ever goes from false to true
  kuvo_common::runtime::Task<void> pump_;      // stopped when the association goes
  kuvo_common::runtime::AsyncMutex send_lock_;
  kuvo_transport::UdpAssociation send_half_;
};

// Sends one datagram; a failed send closes the association for every session.
asio::awaitable<kuvo_common::EngineResult<void>> send_shared_udp(SharedUdpAssoc& association,
                                                                 const kuvo_common::SocketAddr& target,
                                                                 std::span<const std::uint8_t> payload);

// Hands every reply of the association to the socket that opened it, with the remote's
// own source; sets `closed` when it ends.
asio::awaitable<void> udp_reply_pump(kuvo_transport::UdpAssociation receive_half, kuvo_tun::TunUdpReply reply,
                                     std::shared_ptr<TrafficTotals> totals,
                                     std::shared_ptr<std::atomic<bool>> closed);

// How the table opens an association through a node outbound by default: a naive one
// is a UDP-over-TCP stream without the connect flag (its frames carry their addresses,
// so the socket's sessions to any address share it), a hysteria2 one a UDP session.
asio::awaitable<kuvo_common::EngineResult<kuvo_transport::UdpAssociation>> open_shared_udp(
    const kuvo_transport::OutboundHandler& outbound, const kuvo_common::TargetHost& target,
    std::uint16_t port);

// How an association is opened through a node outbound; open_shared_udp when empty.
// Replaceable so the table can be driven without a node.
using UdpAssocOpener =
    std::function<asio::awaitable<kuvo_common::EngineResult<kuvo_transport::UdpAssociation>>(
        const kuvo_transport::OutboundHandler&, const kuvo_common::TargetHost&, std::uint16_t)>;

struct UdpAssocKey {
  kuvo_common::SocketAddr source;  // the application's socket
  std::size_t outbound = 0;        // index in the instance's outbound list
  friend bool operator==(const UdpAssocKey&, const UdpAssocKey&) = default;
};

struct UdpAssocKeyHash {
  std::size_t operator()(const UdpAssocKey& key) const noexcept {
    return std::hash<kuvo_common::SocketAddr>{}(key.source) * 31 + key.outbound;
  }
};

struct UdpAssocSlot {
  kuvo_common::runtime::AsyncMutex lock;  // held while the key's association is opened
  std::weak_ptr<SharedUdpAssoc> association;
};

// The table sweeps keys whose associations are gone once it holds this many.
inline constexpr std::size_t kUdpAssocSweepAt = 512;

class UdpAssocTable {
 public:
  UdpAssocTable() = default;
  explicit UdpAssocTable(UdpAssocOpener opener) : opener_(std::move(opener)) {}

  // The association of (`source`, `index`): the live one, or one opened now for a
  // session to `target` whose replies go through `reply`.
  asio::awaitable<kuvo_common::EngineResult<std::shared_ptr<SharedUdpAssoc>>> acquire(
      kuvo_common::SocketAddr source, kuvo_transport::OutboundHandler outbound, std::size_t index,
      kuvo_common::TargetHost target, std::uint16_t port, kuvo_tun::TunUdpReply reply,
      std::shared_ptr<TrafficTotals> totals);

  // Keys held; for the counters and tests. Waits for the table lock.
  asio::awaitable<std::size_t> size();

 private:
  void sweep();

  kuvo_common::runtime::AsyncMutex lock_;
  std::unordered_map<UdpAssocKey, std::shared_ptr<UdpAssocSlot>, UdpAssocKeyHash> slots_;
  UdpAssocOpener opener_;
};

}  // namespace kuvo_core
