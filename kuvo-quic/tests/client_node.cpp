#include "kuvo-quic/tests/client_node.h"

#include "kuvo-quic/tests/client_session.h"

namespace kuvo_quic_test {

using namespace kuvo_quic;

std::unique_ptr<ClientNode> ClientNode::create(const std::string& trusted_pem, const std::string& server_name,
                                               const TransportSettings& settings, std::uint64_t seed) {
  auto made = open_client_session(trusted_pem, server_name, settings, seed);
  if (!made) return nullptr;
  auto connection = std::make_unique<Connection>(std::move(made->session), made->ids, settings, QuicTime{0});
  return std::unique_ptr<ClientNode>(new ClientNode(std::move(made->config), std::move(connection)));
}

void ClientNode::run_app(QuicTime now) {
  if (app_) app_(*connection_, now);
}

void ClientNode::handle_datagram(sim::SimTime now, std::span<const std::uint8_t> datagram) {
  connection_->handle_datagram(now, datagram);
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
