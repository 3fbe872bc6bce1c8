/*
 * Lets the sessions of one source socket and outbound share one UDP association. acquire finds the
 * key's slot under the table lock, then returns the live association or opens one under the slot's
 * lock and starts its reply pump. Sends pass through send_shared_udp one at a time. A failed send
 * or the end of the pump sets a shared closed flag, after which the next acquire of the key opens
 * anew. Slots hold weak references, so callers must keep the pointer they get.
 */
#include "kuvo-core/flows/udp_assoc.h"

#include <sys/mman.h>

#include <asio/this_coro.hpp>
#include <cstring>
#include <new>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-core/flows/flow_decision.h"
#include "kuvo-core/flows/traffic_totals.h"
#include "kuvo-transport/naive/naive_udp.h"

namespace kuvo_core {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;
using kuvo_transport::UdpAssociation;

UdpReplyBuffer::UdpReplyBuffer() {
  void* mapped = ::mmap(nullptr, kUdpReplyBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped != MAP_FAILED) {
    data_ = static_cast<std::uint8_t*>(mapped);
    mapped_ = true;
  } else {
    data_ = new std::uint8_t[kUdpReplyBuffer]();
  }
}

// Each kind of block must be released by its own call, and mapped_ remembers which one the
// constructor obtained.
UdpReplyBuffer::~UdpReplyBuffer() {
  if (mapped_) {
    ::munmap(data_, kUdpReplyBuffer);
  } else {
    delete[] data_;
  }
}

asio::awaitable<EngineResult<void>> send_shared_udp(SharedUdpAssoc& association, const SocketAddr& target,
                                                    std::span<const std::uint8_t> payload) {
  rt::AsyncMutex::Guard held = co_await association.send_lock_.lock();
  // Checked after the lock is taken, so a send that waited behind a failing one is refused too.
  if (association.closed()) co_return std::unexpected(EngineError::other("UDP association closed"));
  auto sent = co_await kuvo_transport::udp_send_to(association.send_half_, TargetHost(target.ip), target.port,
                                                   payload);
  if (!sent) {
    // Set before the abort, so the association counts as closed at once, however long the pump
    // takes to unwind.
    association.closed_->store(true, std::memory_order_release);
    association.pump_.abort();
  }
  co_return sent;
}

namespace {

// Sets the flag however the pump ends, an abort included.
struct CloseOnExit {
  std::shared_ptr<std::atomic<bool>> closed;
  ~CloseOnExit() { closed->store(true, std::memory_order_release); }
};

}  // namespace

asio::awaitable<void> udp_reply_pump(UdpAssociation receive_half, kuvo_tun::TunUdpReply reply,
                                     std::shared_ptr<TrafficTotals> totals,
                                     std::shared_ptr<std::atomic<bool>> closed) {
  CloseOnExit on_exit{std::move(closed)};
  UdpReplyBuffer buffer;
  for (;;) {
    auto received = co_await kuvo_transport::udp_recv_from(receive_half, buffer.bytes());
    if (!received) co_return;
    const auto* ip = received->source.ip();
    if (!ip) continue;  // the application can only be answered from an address
    totals->download.fetch_add(received->size, std::memory_order_relaxed);
    const auto bytes = buffer.bytes();
    // Copies only the received bytes, as the next receive overwrites the buffer.
    kuvo_tun::Bytes payload(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(received->size));
    if (!kuvo_tun::send_udp_reply(reply, SocketAddr{*ip, received->port}, std::move(payload))) co_return;
  }
}

// Must run with lock_ held. Slots are copied out of the map only under that lock, so a use count
// of 1 means that no acquire is working on the slot.
void UdpAssocTable::sweep() {
  std::erase_if(slots_, [](const auto& entry) {
    const std::shared_ptr<UdpAssocSlot>& slot = entry.second;
    if (slot.use_count() != 1) return false;
    auto idle = slot->lock.try_lock();
    return idle.has_value() && slot->association.expired();
  });
}

asio::awaitable<EngineResult<std::shared_ptr<SharedUdpAssoc>>> UdpAssocTable::acquire(
    SocketAddr source, kuvo_transport::OutboundHandler outbound, std::size_t index, TargetHost target,
    std::uint16_t port, kuvo_tun::TunUdpReply reply, std::shared_ptr<TrafficTotals> totals) {
  std::shared_ptr<UdpAssocSlot> slot;
  {
    rt::AsyncMutex::Guard table = co_await lock_.lock();
    // Counted before the new key is added: with 511 keys the 512th goes in without a sweep, and
    // the next call sweeps.
    if (slots_.size() >= kUdpAssocSweepAt) sweep();
    auto& found = slots_[UdpAssocKey{source, index}];
    if (!found) found = std::make_shared<UdpAssocSlot>();
    // This copy raises the use count to 2, which keeps a sweep from erasing the slot while its
    // association is being opened.
    slot = found;
  }
  // Opening happens under the slot's lock only: other keys go on meanwhile, and a second
  // session of this key waits for the association the first one opens.
  rt::AsyncMutex::Guard held = co_await slot->lock.lock();
  if (auto live = slot->association.lock(); live && !live->closed()) co_return live;

  EngineResult<UdpAssociation> opened = std::unexpected(EngineError::other(""));
  if (opener_) {
    opened = co_await opener_(outbound, target, port);
  } else {
    opened = co_await open_shared_udp(outbound, target, port);
  }
  if (!opened) {
    kInstanceLog.debug("UDP association to {}: {}", target_text(target, port), opened.error());
    co_return std::unexpected(std::move(opened.error()));
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await asio::this_coro::executor;
  // The pump gets a copy first; the original is moved into the send half only on the next line.
  rt::Task<void> pump = rt::spawn(executor, udp_reply_pump(*opened, reply, std::move(totals), closed));
  auto association = std::make_shared<SharedUdpAssoc>(std::move(closed), std::move(pump), std::move(*opened));
  // Stored while the slot's lock is held, so a session waiting for it finds this association.
  slot->association = association;
  co_return association;
}

asio::awaitable<EngineResult<UdpAssociation>> open_shared_udp(const kuvo_transport::OutboundHandler& outbound,
                                                              const TargetHost& target, std::uint16_t port) {
  // A naive outbound without a client falls through to open_udp below.
  if (const auto* naive = std::get_if<kuvo_transport::NaiveOutbound>(&outbound); naive && naive->client) {
    // Not connected: the sessions of one socket go to many addresses, so each frame
    // names its own (connected, every frame would go to the first session's target).
    auto association = co_await kuvo_transport::naive::open_naive_udp(naive->client, target, port, false);
    if (!association) co_return std::unexpected(std::move(association.error()));
    co_return UdpAssociation(std::move(*association));
  }
  co_return co_await kuvo_transport::open_udp(outbound, target, port);
}

asio::awaitable<std::size_t> UdpAssocTable::size() {
  rt::AsyncMutex::Guard table = co_await lock_.lock();
  co_return slots_.size();
}

}  // namespace kuvo_core
