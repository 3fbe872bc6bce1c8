#pragma once
// A small ngtcp2 client behind SimNode, for proving the peer and the simulator: it
// trusts the peer's certificate alone, asks for h3 and opens streams on request.
#include <expected>
#include <memory>

#include "tests/quic_peer/ngtcp2_node.h"
#include "tests/quic_peer/peer_error.h"
#include "tests/quic_peer/test_identity.h"

namespace quic_peer {

struct TestClientOptions {
  std::chrono::milliseconds idle_timeout{30000};
  std::uint64_t stream_window = 1024 * 1024;
  std::uint64_t connection_window = 16 * 1024 * 1024;
  std::uint64_t seed = 11;
};

class TestClient final : public Ngtcp2Node {
 public:
  static std::expected<std::unique_ptr<TestClient>, PeerError> create(const std::string& trusted_pem,
                                                                      TestClientOptions options,
                                                                      EventSink events);
  // A new bidirectional stream, once the peer's limit allows it.
  std::expected<std::int64_t, PeerError> open_bidi();

 private:
  explicit TestClient(EventSink events, std::uint64_t seed)
      : Ngtcp2Node(std::move(events), seed, PathAddresses::simulated(false)) {}
};

}  // namespace quic_peer
