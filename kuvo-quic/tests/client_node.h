#pragma once
// Our client Connection behind the simulator's SimNode, with the real TLS provider
// trusting one PEM certificate. An application hook runs before each transmit and after
// each arrival or timeout, so a test's reads and writes happen at the node's own
// virtual instants.
#include <functional>
#include <memory>
#include <string>

#include "kuvo-quic/client.h"
#include "kuvo-quic/connection.h"
#include "kuvo-quic/tests/sim/sim_node.h"

namespace kuvo_quic_test {

class ClientNode final : public kuvo_quic::sim::SimNode {
 public:
  using App = std::function<void(kuvo_quic::Connection&, kuvo_quic::QuicTime)>;

  // nullptr when the TLS side cannot be made.
  static std::unique_ptr<ClientNode> create(const std::string& trusted_pem, const std::string& server_name,
                                            const kuvo_quic::TransportSettings& settings = {},
                                            std::uint64_t seed = 1);
  // Another connection of a client configuration (and its session cache) already made.
  static std::unique_ptr<ClientNode> create(std::shared_ptr<kuvo_quic::QuicClientConfig> config,
                                            const std::string& server_name,
                                            const kuvo_quic::TransportSettings& settings, std::uint64_t seed);
  const std::shared_ptr<kuvo_quic::QuicClientConfig>& config() const { return config_; }

  void handle_datagram(kuvo_quic::sim::SimTime now, std::span<const std::uint8_t> datagram) override;
  std::size_t poll_transmit(kuvo_quic::sim::SimTime now, std::span<std::uint8_t> buffer) override;
  std::optional<kuvo_quic::sim::SimTime> next_timeout() const override;
  void handle_timeout(kuvo_quic::sim::SimTime now) override;

  kuvo_quic::Connection& connection() { return *connection_; }
  // Connections made for a fresh attempt after Version Negotiation.
  int new_attempts() const { return new_attempts_; }
  // 0-RTT packets among all the client sent.
  std::size_t zero_rtt_packets_sent() const { return zero_rtt_sent_; }
  void set_app(App app) { app_ = std::move(app); }

 private:
  ClientNode(std::shared_ptr<kuvo_quic::QuicClientConfig> config,
             std::unique_ptr<kuvo_quic::Connection> connection, std::string server_name,
             const kuvo_quic::TransportSettings& settings, std::uint64_t seed)
      : config_(std::move(config)),
        connection_(std::move(connection)),
        server_name_(std::move(server_name)),
        settings_(settings),
        seed_(seed) {}
  void run_app(kuvo_quic::QuicTime now);
  // The one new attempt a Version Negotiation asks for: a new session in its version.
  void attempt_again(kuvo_quic::QuicTime now);

  std::shared_ptr<kuvo_quic::QuicClientConfig> config_;
  std::unique_ptr<kuvo_quic::Connection> connection_;
  App app_;
  std::string server_name_;
  kuvo_quic::TransportSettings settings_;
  std::uint64_t seed_;
  int new_attempts_ = 0;
  std::size_t zero_rtt_sent_ = 0;
};

}  // namespace kuvo_quic_test
