#pragma once
// How the test peer's set-up fails: a typed kind and the library's words.
#include <cstdint>
#include <string>

namespace quic_peer {

enum class PeerErrorKind : std::uint8_t { Identity, Tls, Quic, Socket, Usage };

struct PeerError {
  PeerErrorKind kind;
  std::string text;
};

}  // namespace quic_peer
