#pragma once
// The peer's session tickets: sealed under a key read from a file, early-data capable
// (GnuTLS accepts early data only behind an anti-replay window), so a client that
// comes back resumes with 0-RTT keys. A peer with another key file cannot open them and
// runs a full handshake.
#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tests/quic_peer/peer_error.h"

namespace quic_peer {

// GnuTLS's ticket master key is 64 bytes; a key file holds exactly those.
inline constexpr std::size_t kTicketKeyLength = 64;

class TicketIssuer {
 public:
  static std::expected<std::shared_ptr<TicketIssuer>, PeerError> from_file(const std::string& path);
  ~TicketIssuer();
  TicketIssuer(const TicketIssuer&) = delete;
  TicketIssuer& operator=(const TicketIssuer&) = delete;

  // The init flags a server session needs for early data.
  static unsigned session_flags() { return GNUTLS_ENABLE_EARLY_DATA; }
  bool configure(gnutls_session_t session) const;

 private:
  TicketIssuer(std::vector<std::uint8_t> key, gnutls_anti_replay_t anti_replay)
      : key_(std::move(key)), anti_replay_(anti_replay) {}

  std::vector<std::uint8_t> key_;
  gnutls_anti_replay_t anti_replay_;
};

}  // namespace quic_peer
