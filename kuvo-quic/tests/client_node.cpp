#include "kuvo-quic/tests/client_node.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <random>

namespace kuvo_quic_test {

using namespace kuvo_quic;

std::unique_ptr<ClientNode> ClientNode::create(const std::string& trusted_pem, const std::string& server_name,
                                               const TransportSettings& settings, std::uint64_t seed) {
  bssl::UniquePtr<X509_STORE> roots(X509_STORE_new());
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(trusted_pem.data(), static_cast<int>(trusted_pem.size())));
  bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert || X509_STORE_add_cert(roots.get(), cert.get()) != 1) {
    ADD_FAILURE() << "the peer's certificate does not load";
    return nullptr;
  }
  auto config = make_client_config(roots.get(), false);
  if (!config) {
    ADD_FAILURE() << config.error().text;
    return nullptr;
  }
  std::mt19937_64 random(seed);
  auto random_id = [&] {
    std::array<std::uint8_t, 8> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return *ConnectionId::from(bytes);
  };
  const ConnectionIds ids{random_id(), random_id()};
  auto session =
      (*config)->open_session(kQuicV1, server_name, client_transport_parameters(settings, ids.source));
  if (!session) {
    ADD_FAILURE() << session.error().text();
    return nullptr;
  }
  auto connection = std::make_unique<Connection>(std::move(*session), ids, settings, QuicTime{0});
  return std::unique_ptr<ClientNode>(new ClientNode(std::move(*config), std::move(connection)));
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
