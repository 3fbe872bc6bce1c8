#pragma once
// The peer's certificate, made in-process: self-signed for the name quic.test and the
// address 127.0.0.1, so a client trusts it by taking `cert_pem` as its only root.
#include <expected>
#include <string>

#include "tests/quic_peer/peer_error.h"

namespace quic_peer {

inline constexpr const char* kTestServerName = "quic.test";

struct PeerIdentity {
  std::string cert_pem;
  std::string key_pem;
};

std::expected<PeerIdentity, PeerError> make_test_identity();

}  // namespace quic_peer
