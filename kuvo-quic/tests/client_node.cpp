#include "kuvo-quic/tests/client_node.h"

#include "kuvo-quic/tests/test_session.h"

namespace kuvo_quic_test {

using namespace kuvo_quic;

std::unique_ptr<ClientNode> ClientNode::create(const std::string& trusted_pem, const std::string& server_name,
                                               const TransportSettings& settings, std::uint64_t seed) {
  TestSession made = open_test_session(trusted_pem, server_name, settings, seed);
  if (!made.session) return nullptr;
  auto connection = std::make_unique<Connection>(std::move(made.session), made.ids, settings, QuicTime{0});
  return std::unique_ptr<ClientNode>(
      new ClientNode(std::move(made.config), std::move(connection), server_name, settings, seed));
}

void ClientNode::attempt_again(QuicTime now) {
  const auto version = connection_->next_attempt_version();
  if (!version) return;
  ++new_attempts_;
  std::mt19937_64 random(seed_ + static_cast<std::uint64_t>(new_attempts_));
  auto random_id = [&] {
    std::array<std::uint8_t, 8> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return *ConnectionId::from(bytes);
  };
  const ConnectionIds ids{random_id(), random_id()};
  auto session =
      config_->open_session(*version, server_name_, client_transport_parameters(settings_, ids.source));
  if (!session) {
    ADD_FAILURE() << session.error().text();
    return;
  }
  connection_ = std::make_unique<Connection>(std::move(*session), ids, settings_, now, *version);
}

void ClientNode::run_app(QuicTime now) {
  if (app_) app_(*connection_, now);
}

void ClientNode::handle_datagram(sim::SimTime now, std::span<const std::uint8_t> datagram) {
  connection_->handle_datagram(now, datagram);
  attempt_again(now);
  run_app(now);
}

std::size_t ClientNode::poll_transmit(sim::SimTime now, std::span<std::uint8_t> buffer) {
  run_app(now);
  return connection_->poll_transmit(now, buffer);
}

std::optional<sim::SimTime> ClientNode::next_timeout() const { return connection_->next_timeout(); }

void ClientNode::handle_timeout(sim::SimTime now) {
  connection_->handle_timeout(now);
  run_app(now);
}

}  // namespace kuvo_quic_test
