/*
 * Declares a link that wraps one driver connection and a dialer that produces such links. The
 * dialer keeps what repeated dials need, while each link holds only its connection. Destroying the
 * dialer stops the endpoint under all of them, so links still held by flows are affected too.
 */
#pragma once
// The QUIC driver behind hysteria2's link and dialer: connections of one Endpoint to
// one node with one TLS configuration.
#include <asio/ip/udp.hpp>

#include <memory>
#include <string>

#include "kuvo-quic/client.h"
#include "kuvo-quic/driver/endpoint.h"
#include "kuvo-quic/transport_settings.h"
#include "kuvo-transport/hysteria2/quic_link.h"

namespace kuvo_transport::hysteria2 {

// Has no state besides the connection, so stream ids and their order are entirely the driver's.
class EndpointLink final : public QuicLink {
 public:
  // The pointer must not be null, because the methods dereference it without a check.
  explicit EndpointLink(std::shared_ptr<kuvo_quic::EndpointConnection> connection)
      : connection_(std::move(connection)) {}

  asio::awaitable<LinkResult<std::uint64_t>> open_bi() override;
  asio::awaitable<LinkResult<std::uint64_t>> open_uni() override;
  asio::awaitable<LinkResult<void>> write(std::uint64_t stream, std::span<const std::uint8_t> bytes) override;
  asio::awaitable<LinkResult<void>> finish(std::uint64_t stream) override;
  asio::awaitable<LinkResult<LinkRead>> read(std::uint64_t stream, std::span<std::uint8_t> out) override;
  void abort(std::uint64_t stream, bool reset_send, bool stop_receive) override;
  asio::awaitable<void> close(std::uint64_t code, std::string reason) override;
  asio::awaitable<std::optional<std::string>> close_reason() override;

 private:
  std::shared_ptr<kuvo_quic::EndpointConnection> connection_;
};

// The node, server name and settings are fixed at construction, so a reconnect differs from the
// first dial only in its fresh ids and TLS session.
class EndpointDialer final : public QuicDialer {
 public:
  EndpointDialer(std::shared_ptr<kuvo_quic::Endpoint> endpoint,
                 std::shared_ptr<kuvo_quic::QuicClientConfig> config, asio::ip::udp::endpoint node,
                 std::string server_name, kuvo_quic::TransportSettings settings)
      : endpoint_(std::move(endpoint)),
        config_(std::move(config)),
        node_(node),
        server_name_(std::move(server_name)),
        settings_(settings) {}
  // The endpoint goes with the client: its connections close.
  ~EndpointDialer() override { endpoint_->stop(); }

  asio::awaitable<std::expected<std::shared_ptr<QuicLink>, DialError>> dial() override;

 private:
  std::shared_ptr<kuvo_quic::Endpoint> endpoint_;
  std::shared_ptr<kuvo_quic::QuicClientConfig> config_;
  asio::ip::udp::endpoint node_;
  std::string server_name_;
  // Used twice in a dial, for the transport parameters announced to the peer and for the local
  // connection, which keeps the two in agreement.
  kuvo_quic::TransportSettings settings_;
};

}  // namespace kuvo_transport::hysteria2
