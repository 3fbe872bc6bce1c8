/*
 * Runs a client connection as a simulator node and counts the 0-RTT packets it sends. Arrivals,
 * timeouts and transmit polls are passed to the current Connection, with the application hook run
 * around them. When the connection names a version for another attempt, a new session and
 * Connection from the same configuration take its place.
 */
#include "kuvo-quic/tests/client_node.h"

#include "kuvo-quic/coalesced_datagram.h"
#include "kuvo-quic/tests/client_session.h"

namespace kuvo_quic_test {

using namespace kuvo_quic;

namespace {

// A new session of `config` in `version` and the connection over it, with ids from `seed`.
std::unique_ptr<Connection> open_connection(const QuicClientConfig& config, const std::string& server_name,
                                            const TransportSettings& settings, std::uint32_t version,
                                            std::uint64_t seed, QuicTime now) {
  // The source id is also written into the transport parameters, so the session and the connection
  // must be given the same ids.
  const ConnectionIds ids = random_connection_ids(seed);
  auto session = config.open_session(version, server_name, client_transport_parameters(settings, ids.source));
  if (!session) return nullptr;
  return std::make_unique<Connection>(std::move(*session), ids, settings, now, version);
}

}  // namespace

std::unique_ptr<ClientNode> ClientNode::create(const std::string& trusted_pem, const std::string& server_name,
                                               const TransportSettings& settings, std::uint64_t seed) {
  auto made = open_client_session(trusted_pem, server_name, settings, seed);
  if (!made) return nullptr;
  auto connection = std::make_unique<Connection>(std::move(made->session), made->ids, settings, QuicTime{0});
  return std::unique_ptr<ClientNode>(
      new ClientNode(std::move(made->config), std::move(connection), server_name, settings, seed));
}

std::unique_ptr<ClientNode> ClientNode::create(std::shared_ptr<QuicClientConfig> config,
                                               const std::string& server_name,
                                               const TransportSettings& settings, std::uint64_t seed) {
  // The configuration is used here before the constructor call below moves it away.
  auto connection = open_connection(*config, server_name, settings, kQuicV1, seed, QuicTime{0});
  if (!connection) return nullptr;
  return std::unique_ptr<ClientNode>(
      new ClientNode(std::move(config), std::move(connection), server_name, settings, seed));
}

void ClientNode::attempt_again(QuicTime now) {
  const auto version = connection_->next_attempt_version();
  if (!version) return;
  // Counted before the attempt is opened, so the first retry with seed 1 draws its ids from seed 2
  // instead of repeating the first connection's.
  ++new_attempts_;
  auto next = open_connection(*config_, server_name_, settings_, *version,
                              seed_ + static_cast<std::uint64_t>(new_attempts_), now);
  // On failure the old connection stays. On success it is destroyed, so references obtained from
  // connection() become invalid.
  if (next) connection_ = std::move(next);
}

void ClientNode::run_app(QuicTime now) {
  if (app_) app_(*connection_, now);
}

void ClientNode::handle_datagram(sim::SimTime now, std::span<const std::uint8_t> datagram) {
  connection_->handle_datagram(now, datagram);
  // Comes before the hook, so the application sees the replacement connection and not the one that
  // was given up.
  attempt_again(now);
  run_app(now);
}

std::size_t ClientNode::poll_transmit(sim::SimTime now, std::span<std::uint8_t> buffer) {
  // Runs first so that data the hook writes can leave in this very datagram.
  run_app(now);
  const std::size_t n = connection_->poll_transmit(now, buffer);
  // Packet types are readable without keys. The zero id length matters just for short headers,
  // which are not counted; long headers carry their own id lengths.
  DatagramReader reader(buffer.first(n), HeaderContext{0, false});
  while (auto packet = reader.next()) {
    const auto* numbered = std::get_if<NumberedPacket>(&packet->header);
    if (numbered != nullptr && numbered->type == PacketType::ZeroRtt) ++zero_rtt_sent_;
  }
  return n;
}

std::optional<sim::SimTime> ClientNode::next_timeout() const { return connection_->next_timeout(); }

void ClientNode::handle_timeout(sim::SimTime now) {
  connection_->handle_timeout(now);
  run_app(now);
}

}  // namespace kuvo_quic_test
