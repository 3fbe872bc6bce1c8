/*
 * Reads a ticket key from a file and turns on session tickets and early data for server sessions.
 * from_file() pairs the key with one anti-replay object, and configure() attaches that same object
 * to each session it is given, so the issuer must outlive those sessions.
 */
#include "tests/quic_peer/ticket_issuer.h"

#include <fstream>
#include <iterator>

namespace quic_peer {
namespace {

// Every ClientHello is new to the peer: it remembers none.
int accept_any(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; }

}  // namespace

std::expected<std::shared_ptr<TicketIssuer>, PeerError> TicketIssuer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as zero bytes and fails here too, as does a key with a
  // trailing newline (65 bytes).
  if (key.size() != kTicketKeyLength) {
    return std::unexpected(
        PeerError{PeerErrorKind::Usage, "ticket key file " + path + " does not hold 64 bytes"});
  }
  gnutls_anti_replay_t anti_replay = nullptr;
  if (int rc = gnutls_anti_replay_init(&anti_replay); rc < 0) {
    return std::unexpected(PeerError{PeerErrorKind::Tls, gnutls_strerror(rc)});
  }
  gnutls_anti_replay_set_add_function(anti_replay, accept_any);
  return std::shared_ptr<TicketIssuer>(new TicketIssuer(std::move(key), anti_replay));
}

TicketIssuer::~TicketIssuer() { gnutls_anti_replay_deinit(anti_replay_); }

bool TicketIssuer::configure(gnutls_session_t session) const {
  const gnutls_datum_t key{const_cast<unsigned char*>(key_.data()), static_cast<unsigned>(key_.size())};
  if (gnutls_session_ticket_enable_server(session, &key) < 0) return false;
  gnutls_anti_replay_enable(session, anti_replay_);
  // QUIC requires this value in tickets that allow early data.
  return gnutls_record_set_max_early_data_size(session, 0xffffffffu) == 0;
}

}  // namespace quic_peer
