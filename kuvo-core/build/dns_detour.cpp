/*
 * Lets DNS traffic travel through an outbound by wrapping the transport layer's associations and
 * streams in the DNS interfaces. The factory at the end moves a handler and a clock into one
 * detour; each open_udp or connect_tcp call on it then returns a fresh wrapper that owns what the
 * transport opened. Failures come back in the result, with stream I/O errors turned into
 * EngineError on the way.
 */
#include "kuvo-core/build/dns_detour.h"

#include "kuvo-common/runtime/clock.h"

namespace kuvo_core {

using namespace kuvo_transport;

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::SocketAddr;
using kuvo_common::TargetHost;

namespace {

class DetourStream final : public kuvo_net::dns::DnsStream {
 public:
  explicit DetourStream(ProxyStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<EngineResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_write_all(stream_, bytes);
    if (!written) co_return std::unexpected(EngineError::io(written.error()));
    co_return EngineResult<void>{};
  }
  asio::awaitable<EngineResult<void>> read_exact(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_read_exact(stream_, buffer);
    if (!read) co_return std::unexpected(EngineError::io(read.error()));
    co_return EngineResult<void>{};
  }

 private:
  ProxyStream stream_;
};

class DetourAssociation final : public kuvo_net::dns::DnsAssociation {
 public:
  DetourAssociation(UdpAssociation association, SocketAddr server)
      : association_(std::move(association)), server_(server) {}

  asio::awaitable<EngineResult<void>> send_to(std::span<const std::uint8_t> payload,
                                              SocketAddr target) override {
    // The target is passed on as given and is not compared with server_. Answers from any other
    // address would be dropped by recv_from.
    co_return co_await udp_send_to(association_, TargetHost(target.ip), target.port, payload);
  }

  asio::awaitable<EngineResult<std::size_t>> recv_from(std::span<std::uint8_t> buffer) override {
    // A stray datagram is simply overwritten by the next receive. The loop has no limit of its
    // own: it ends on a matching datagram or on a receive error, so a caller that needs a deadline
    // must set it from outside.
    for (;;) {
      auto received = co_await udp_recv_from(association_, buffer);
      if (!received) co_return std::unexpected(std::move(received.error()));
      // Anyone may send to the association's port; only the resolver's datagrams count.
      const auto* ip = received->source.ip();
      if (ip && *ip == server_.ip && received->port == server_.port) co_return received->size;
    }
  }

 private:
  UdpAssociation association_;
  SocketAddr server_;
};

class OutboundDetour final : public kuvo_net::dns::DnsDetour {
 public:
  OutboundDetour(OutboundHandler handler, std::shared_ptr<kuvo_common::runtime::Clock> clock)
      : handler_(std::move(handler)), clock_(std::move(clock)) {}

  asio::awaitable<EngineResult<std::shared_ptr<kuvo_net::dns::DnsAssociation>>> open_udp(
      SocketAddr server) override {
    auto association = co_await kuvo_transport::open_udp(handler_, TargetHost(server.ip), server.port);
    if (!association) co_return std::unexpected(std::move(association.error()));
    co_return std::make_shared<DetourAssociation>(std::move(*association), server);
  }

  asio::awaitable<EngineResult<std::unique_ptr<kuvo_net::dns::DnsStream>>> connect_tcp(
      SocketAddr server) override {
    const TargetHost target(server.ip);
    // The clock is dereferenced here, so a detour must be made with a non-null one.
    auto stream = co_await kuvo_transport::connect_tcp(server, handler_, target, server.port, *clock_);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::make_unique<DetourStream>(std::move(*stream));
  }

 private:
  OutboundHandler handler_;
  std::shared_ptr<kuvo_common::runtime::Clock> clock_;
};

}  // namespace

std::shared_ptr<kuvo_net::dns::DnsDetour> make_dns_detour(
    OutboundHandler handler, std::shared_ptr<kuvo_common::runtime::Clock> clock) {
  return std::make_shared<OutboundDetour>(std::move(handler), std::move(clock));
}

}  // namespace kuvo_core
