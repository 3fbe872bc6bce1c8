#pragma once
// The remote exchange: queries that the rules send through the node travel over one
// UDP association through the detour outbound to one resolver, shared by every flow
// and told apart by an identifier the exchange assigns. One reader task hands each
// reply to the query waiting for it; a truncated answer is fetched again over a TCP
// stream through the same outbound. The caller gets the answer with its own
// identifier.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/oneshot.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-net/dns/detour.h"
#include "kuvo-net/dns/message.h"

namespace kuvo_net::dns {

using namespace std::chrono_literals;

struct RemoteTiming {
  static constexpr auto kDeadline = 4s;
  // Points after the first send at which the query is sent again.
  static constexpr std::chrono::milliseconds kRepeats[] = {700ms, 1900ms};
  static constexpr auto kTcpLimit = 2s;
  static constexpr int kSendAttempts = 2;
  static constexpr std::size_t kReaderBuffer = 4096;
};

// Queries waiting for their reply, by the identifier on the wire. Shared with the
// session's reader task, which may outlive a dropped session briefly.
struct PendingReplies {
  std::mutex mutex;
  std::unordered_map<std::uint16_t, kuvo_common::runtime::OneshotSender<Bytes>> slots;
};

class RemoteResolver {
 public:
  RemoteResolver(std::shared_ptr<DnsDetour> outbound, kuvo_common::SocketAddr server,
                 std::shared_ptr<kuvo_common::runtime::Clock> clock);
  ~RemoteResolver();
  RemoteResolver(const RemoteResolver&) = delete;
  RemoteResolver& operator=(const RemoteResolver&) = delete;

  const kuvo_common::SocketAddr& server() const { return server_; }
  const std::shared_ptr<DnsDetour>& outbound() const { return outbound_; }

 private:
  friend asio::awaitable<kuvo_common::EngineResult<Bytes>> exchange_remote(RemoteResolver&, ByteView);
  friend class SessionLock;

  struct Session {
    std::shared_ptr<DnsAssociation> association;
    kuvo_common::runtime::Task<void> reader;  // stopped when the session is dropped
  };

  asio::awaitable<kuvo_common::EngineResult<void>> transmit(std::shared_ptr<const Bytes> query);

  std::shared_ptr<DnsDetour> outbound_;
  kuvo_common::SocketAddr server_;
  std::shared_ptr<kuvo_common::runtime::Clock> clock_;
  std::atomic<std::uint16_t> next_id_{1};
  std::shared_ptr<PendingReplies> pending_ = std::make_shared<PendingReplies>();
  // Held across opening the association and sending, so that concurrent queries do
  // not open two sessions: one stored permit means the session is free.
  kuvo_common::runtime::Notify session_free_;
  std::optional<Session> session_;
};

asio::awaitable<kuvo_common::EngineResult<Bytes>> exchange_remote(RemoteResolver& remote, ByteView query);

// Reads one session's replies into the waiting slots until receiving fails, then
// closes every slot.
asio::awaitable<void> remote_reader_task(std::shared_ptr<DnsAssociation> association,
                                         std::shared_ptr<PendingReplies> pending);

}  // namespace kuvo_net::dns
