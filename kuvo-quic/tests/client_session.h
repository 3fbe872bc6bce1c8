#pragma once
// A client TLS session for the transport's tests and benchmarks: the provider's real
// Session, trusting one PEM certificate as its only root. No test framework here.
#include <openssl/pem.h>

#include <array>
#include <expected>
#include <memory>
#include <random>
#include <string>

#include "kuvo-quic/client.h"
#include "kuvo-quic/connection.h"

namespace kuvo_quic_test {

struct TestSession {
  std::shared_ptr<kuvo_quic::QuicClientConfig> config;
  std::unique_ptr<kuvo_quic::Session> session;
  kuvo_quic::ConnectionIds ids;
};

// Two random 8-byte ids from `seed`.
inline kuvo_quic::ConnectionIds random_connection_ids(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  auto random_id = [&] {
    std::array<std::uint8_t, 8> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return *kuvo_quic::ConnectionId::from(bytes);
  };
  kuvo_quic::ConnectionIds ids;
  ids.destination = random_id();
  ids.source = random_id();
  return ids;
}

// Random 8-byte ids from `seed`; why not, when TLS cannot be set up.
inline std::expected<TestSession, std::string> open_client_session(
    const std::string& trusted_pem, const std::string& server_name,
    const kuvo_quic::TransportSettings& settings, std::uint64_t seed) {
  using namespace kuvo_quic;
  TestSession out;
  bssl::UniquePtr<X509_STORE> roots(X509_STORE_new());
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(trusted_pem.data(), static_cast<int>(trusted_pem.size())));
  bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert || X509_STORE_add_cert(roots.get(), cert.get()) != 1) {
    return std::unexpected("the peer's certificate does not load");
  }
  auto config = make_client_config(roots.get(), false);
  if (!config) return std::unexpected(config.error().text);
  out.ids = random_connection_ids(seed);
  auto session =
      (*config)->open_session(kQuicV1, server_name, client_transport_parameters(settings, out.ids.source));
  if (!session) return std::unexpected(session.error().text());
  out.config = std::move(*config);
  out.session = std::move(*session);
  return out;
}

}  // namespace kuvo_quic_test
