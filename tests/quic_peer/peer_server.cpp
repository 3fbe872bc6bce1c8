/*
 * Runs the server side of one connection, from the client's first Initial to its close or to a
 * stateless reset. Until a connection exists, each datagram goes through accept, which may answer
 * with a Version Negotiation or a Retry instead of building one; after that the base node handles
 * it. Hooks called by the base then drive the chosen application, the peer's own streams and the
 * timers counted from the handshake. Once the reset timer has fired, the connection is gone and
 * datagrams are answered from the saved reset tokens alone.
 */
#include "tests/quic_peer/peer_server.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>

#include "tests/quic_peer/draft_params_extension.h"

namespace quic_peer {

namespace {

// A short header does not carry the length of its connection id, so answer_with_reset relies on
// this length to find the id in a packet.
constexpr std::size_t kServerIdLength = 18;
// The source application keeps this much queued per stream ahead of the wire.
constexpr std::uint64_t kSourceAhead = 256 * 1024;
constexpr std::size_t kSourceChunk = 16 * 1024;
// A stateless reset is shorter than the packet it answers and at least 21 bytes.
constexpr std::size_t kResetMin = 21;
constexpr std::size_t kResetMax = 43;
constexpr std::uint8_t kLongHeaderBit = 0x80;
constexpr std::size_t kVersionNegotiationMax = 1200;

// Borrows the string's memory without copying, so the text must outlive the datum. The cast is
// there because gnutls_datum_t has no const pointer.
gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

}  // namespace

// Each byte depends only on its absolute offset, so the stream may be cut into chunks at any
// point. Offsets 0, 1 and 2 give 0, 131 and 6 (262 modulo 256). The shifted term adds one every
// 2048 bytes, so offset 2048 gives 1 where the product alone would repeat the 0.
void fill_source_bytes(std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<std::uint8_t>(at * 131 + (at >> 11));
  }
}

std::expected<std::unique_ptr<PeerServer>, PeerError> PeerServer::create(const PeerIdentity& identity,
                                                                         PeerOptions options,
                                                                         EventSink events,
                                                                         PathAddresses path) {
  std::shared_ptr<TicketIssuer> tickets;
  if (!options.tickets_file.empty()) {
    auto issuer = TicketIssuer::from_file(options.tickets_file);
    if (!issuer) return std::unexpected(issuer.error());
    tickets = std::move(*issuer);
  }
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&credentials); rc < 0) {
    return std::unexpected(PeerError{PeerErrorKind::Tls, gnutls_strerror(rc)});
  }
  const gnutls_datum_t cert = datum(identity.cert_pem);
  const gnutls_datum_t key = datum(identity.key_pem);
  if (int rc =
          gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rc < 0) {
    // No PeerServer exists yet to own the credentials, so the failure path must free them itself.
    gnutls_certificate_free_credentials(credentials);
    return std::unexpected(PeerError{PeerErrorKind::Tls, std::string("identity: ") + gnutls_strerror(rc)});
  }
  return std::unique_ptr<PeerServer>(
      new PeerServer(std::move(options), std::move(events), path, credentials, std::move(tickets)));
}

// The base is initialised before the members, so options.seed is read before options is moved
// from. The gate's callbacks capture this, which ties the gate to this object's address.
PeerServer::PeerServer(PeerOptions options, EventSink events, PathAddresses path,
                       gnutls_certificate_credentials_t credentials, std::shared_ptr<TicketIssuer> tickets)
    : Ngtcp2Node(std::move(events), options.seed, path),
      options_(std::move(options)),
      pending_credentials_(credentials),
      retry_gate_(
          options_.retry,
          [this](std::span<const std::uint8_t> packet, bool again) {
            queue_datagram(packet);
            log({{"event", again ? "retry_repeated" : "retry_sent"}, {"size", packet.size()}});
          },
          [this](std::span<std::uint8_t> out) { fill_random(out); }),
      tickets_(std::move(tickets)) {}

PeerServer::~PeerServer() {
  // Still set only if no connection was ever made; accept clears it once the credentials have been
  // handed on.
  if (pending_credentials_) gnutls_certificate_free_credentials(pending_credentials_);
}

// Returns true only once a connection exists. False leaves accepted_ unset, so the next datagram
// starts here afresh, which is how a client comes back after a Retry or a Version Negotiation. The
// version is settled first, so no Retry is written for a version the peer does not speak.
bool PeerServer::accept(SimTime now, std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return false;
  if (negotiate_version(header)) return false;
  const auto admitted = retry_gate_.admit(header);
  if (!admitted) return false;

  own_id_.resize(kServerIdLength);
  fill_random(own_id_);
  ngtcp2_cid source;
  ngtcp2_cid_init(&source, own_id_.data(), own_id_.size());

  ngtcp2_settings settings = base_settings(now);
  settings.token = admitted->token;
  ngtcp2_transport_params params =
      base_params({options_.stream_window, options_.connection_window, options_.max_streams_bidi,
                   options_.max_streams_uni, options_.idle_timeout});
  // After a Retry this is the id from the client's earlier Initial, not the one in this header:
  // the client compares it with the id it first chose.
  params.original_dcid = admitted->original_dcid;
  params.max_datagram_frame_size = options_.datagrams;
  if (admitted->retry_source) {
    params.retry_scid_present = 1;
    params.retry_scid = *admitted->retry_source;
  }
  // Flipping all bits of the first byte keeps the length valid but makes a match impossible.
  if (options_.wrong_original_dcid) params.original_dcid.data[0] ^= 0xff;
  params.stateless_reset_token_present = 1;
  fill_random(params.stateless_reset_token);
  // params is a local, while the token is still needed after the connection has been forgotten, so
  // a copy is kept.
  own_reset_token_.assign(std::begin(params.stateless_reset_token), std::end(params.stateless_reset_token));

  ngtcp2_callbacks callbacks = common_callbacks();
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  ngtcp2_conn* conn = nullptr;
  // The client's source id becomes the destination of this side's packets.
  if (ngtcp2_conn_server_new(&conn, &header.scid, &source, &path(), header.version, &callbacks, &settings,
                             &params, nullptr, this) != 0) {
    log({{"event", "error"}, {"what", "server_new"}});
    return false;
  }
  gnutls_session_t session = nullptr;
  const unsigned early_data = tickets_ ? TicketIssuer::session_flags() : 0;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told not to expect it. The ticket
  // flags are added only when there is a ticket key.
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | early_data) != 0) {
    ngtcp2_conn_del(conn);
    return false;
  }
  // Any version other than 1 counts as a draft here and gets the additional transport parameters
  // extension.
  const bool draft = header.version != NGTCP2_PROTO_VER_V1;
  // The checks stop at the first failure. Nothing has been adopted by then, so both the session
  // and the connection are freed here, while the credentials stay pending for another attempt or
  // the destructor.
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0 || !configure_tls(session) ||
      (draft && !register_draft_params_extension(session)) || (tickets_ && !tickets_->configure(session)) ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, pending_credentials_) != 0) {
    gnutls_deinit(session);
    ngtcp2_conn_del(conn);
    log({{"event", "error"}, {"what", "tls"}});
    return false;
  }
  adopt(conn, session, pending_credentials_);
  // Cleared so that the destructor does not free credentials that now go with the adopted session.
  pending_credentials_ = nullptr;
  accepted_ = true;
  // Filed under the id the client will put in its short headers, which is the key
  // answer_with_reset looks up.
  reset_tokens_[own_id_] = own_reset_token_;
  log({{"event", "accepted"}, {"version", header.version}});
  return true;
}

void PeerServer::handle_datagram(SimTime now, std::span<const std::uint8_t> datagram) {
  last_now_ = now;
  // This test comes first because accepted_ stays true after the connection was forgotten, and the
  // base has no connection left to feed.
  if (resetting_) {
    answer_with_reset(datagram);
    return;
  }
  // accept only reads the header, so the Initial that made the connection is passed on to it as
  // well.
  if (!accepted_ && !accept(now, datagram)) return;
  Ngtcp2Node::handle_datagram(now, datagram);
}

std::size_t PeerServer::poll_transmit(SimTime now, std::span<std::uint8_t> buffer) {
  const std::size_t n = Ngtcp2Node::poll_transmit(now, buffer);
  if (n == 0 || options_.key_update_every == 0 || !conn() || closed()) return n;
  // The counter goes back to zero only when the update starts. With a value of 100, a refusal at
  // packet 100 leaves the count there, so packet 101 tries again at once.
  if (++sent_since_key_update_ >= options_.key_update_every &&
      ngtcp2_conn_initiate_key_update(conn(), stamp(now)) == 0) {
    sent_since_key_update_ = 0;
    log({{"event", "key_update_started"}});
  }
  return n;
}

// True means the datagram is dealt with and accept must stop, even if no packet could be written.
// An empty list turns the check off.
bool PeerServer::negotiate_version(const ngtcp2_pkt_hd& header) {
  const auto& spoken = options_.versions;
  if (spoken.empty() || std::find(spoken.begin(), spoken.end(), header.version) != spoken.end()) return false;
  std::array<std::uint8_t, kVersionNegotiationMax> packet{};
  std::array<std::uint8_t, 1> unused{};
  fill_random(unused);
  // The ids are swapped: the client's source id is the destination of the answer, and the client
  // can check that its own destination id comes back as the source.
  const auto n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused[0],
                                                      header.scid.data, header.scid.datalen, header.dcid.data,
                                                      header.dcid.datalen, spoken.data(), spoken.size());
  if (n > 0) {
    queue_datagram(std::span(packet.data(), static_cast<std::size_t>(n)));
    // Makes expects_client true, so the main loop keeps this server until the client returns with
    // another version.
    negotiated_ = true;
    log({{"event", "version_negotiation_sent"}, {"version", header.version}});
  }
  return true;
}

void PeerServer::answer_with_reset(std::span<const std::uint8_t> datagram) {
  // Only short-header packets long enough for the first byte and a full id, 19 bytes, can be
  // matched to a token; the rest get no answer.
  if (datagram.size() < 1 + kServerIdLength || (datagram[0] & kLongHeaderBit) != 0) return;
  const std::vector<std::uint8_t> id(datagram.begin() + 1, datagram.begin() + 1 + kServerIdLength);
  const auto token = reset_tokens_.find(id);
  if (token == reset_tokens_.end()) return;
  // One byte shorter than the packet it answers, so two peers resetting each other run out instead
  // of looping. A 30-byte packet gets 29 bytes, one of 100 gets 43, and one of 21 would need 20,
  // below the minimum, and gets none.
  const std::size_t size = std::min(datagram.size() - 1, kResetMax);
  if (size < kResetMin) return;
  std::array<std::uint8_t, kResetMax> unpredictable{};
  fill_random(unpredictable);
  std::array<std::uint8_t, kResetMax> packet{};
  // The token takes the last 16 bytes, so the random part is the rest: 13 bytes for a reset of 29.
  const auto n =
      ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token->second.data(),
                                       unpredictable.data(), size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  queue_datagram(std::span(packet.data(), static_cast<std::size_t>(n)));
  log({{"event", "stateless_reset_sent"}, {"size", n}});
}

void PeerServer::on_handshake_completed(SimTime now) {
  // The starting point of the close and reset delays; role_timeout reports nothing until it is
  // set.
  handshake_at_ = now;
  open_own_streams();
}

// Runs at the end of the handshake and again whenever the stream limit grows. uni_opened_ keeps
// the progress, so a refused open just returns and the next call goes on from there.
void PeerServer::open_own_streams() {
  if (!handshake_completed() || !conn()) return;
  while (uni_opened_ < options_.uni_streams) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn(), &id, nullptr) != 0) return;
    ++uni_opened_;
    std::vector<std::uint8_t> bytes(options_.uni_bytes);
    // The pattern starts at offset 1 because the first byte is the stream type, so later bytes
    // still match their stream offset.
    if (bytes.size() > 1) fill_source_bytes(1, std::span(bytes).subspan(1));
    if (!bytes.empty()) bytes[0] = 0;
    send(id, bytes, false);
    log({{"event", "uni_open"}, {"stream", id}, {"bytes", bytes.size()}});
  }
}

void PeerServer::on_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) {
  // Only the client's bidirectional streams (ids 0, 4, 8 …) carry an application.
  if (id % 4 != 0) return;
  switch (options_.app) {
    case PeerApp::Echo: send(id, bytes, fin); break;
    // try_emplace leaves an existing entry alone, so more data from the client does not restart
    // the count of bytes queued.
    case PeerApp::Source: sourced_.try_emplace(id, 0); break;
    case PeerApp::Sink: break;
  }
}

void PeerServer::on_datagram(std::span<const std::uint8_t> bytes) {
  if (options_.datagrams > 0) send_datagram(bytes);
}

// Tops up each source stream just before packets are written, so a large answer is never held in
// memory whole. A stream leaves the map when its last byte is queued or when it can no longer be
// written.
void PeerServer::before_write(SimTime) {
  const std::uint64_t total = options_.source_bytes;
  std::array<std::uint8_t, kSourceChunk> chunk{};
  for (auto it = sourced_.begin(); it != sourced_.end();) {
    auto& [id, queued] = *it;
    const StreamState* s = stream(id);
    if (!s || s->write_shut) {
      it = sourced_.erase(it);
      continue;
    }
    // Stops at the queue limit and resumes at a later write. A total of 20000 goes as 16384 bytes,
    // then 3616 with the end, since the end is set only when queued reaches the total.
    while (queued < total && s->out.unsent_size() < kSourceAhead) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - queued));
      fill_source_bytes(queued, std::span(chunk.data(), size));
      queued += size;
      send(id, std::span(chunk.data(), size), queued == total);
    }
    if (queued < total) {
      ++it;
      continue;
    }
    // With nothing to send the loop above never runs, so the end of the stream has to be sent on
    // its own.
    if (total == 0) send(id, {}, true);
    log({{"event", "source_queued"}, {"stream", id}, {"bytes", total}, {"sha256", s->sent_hash.hex()}});
    it = sourced_.erase(it);
  }
}

// Gives the earlier of the two deadlines, and none before the handshake, after the close or while
// resetting, so a timer that has fired does not wake the loop again.
std::optional<SimTime> PeerServer::role_timeout() const {
  if (!handshake_at_ || resetting_ || closed()) return std::nullopt;
  std::optional<SimTime> next;
  if (options_.close_after) next = *handshake_at_ + *options_.close_after;
  if (options_.reset_after) {
    const SimTime at = *handshake_at_ + *options_.reset_after;
    if (!next || at < *next) next = at;
  }
  return next;
}

// Relies on role_timeout for handshake_at_ being set. If both deadlines have passed, the close
// wins and the reset does not happen.
void PeerServer::on_role_timeout(SimTime now) {
  if (options_.close_after && *handshake_at_ + *options_.close_after <= now) {
    close(now, options_.close_code, options_.close_reason);
    return;
  }
  if (options_.reset_after && *handshake_at_ + *options_.reset_after <= now) {
    log({{"event", "forgotten"}});
    forget_connection();
    // From now on handle_datagram sends every packet to answer_with_reset.
    resetting_ = true;
  }
}

}  // namespace quic_peer
