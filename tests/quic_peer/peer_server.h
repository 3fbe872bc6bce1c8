#pragma once
// The test peer: the server side of one QUIC connection on ngtcp2 with GnuTLS (ALPN h3),
// driven on a virtual clock through SimNode. It accepts the first client Initial, runs
// one of the small applications of PeerOptions and logs one JSON line per event.
#include <expected>
#include <memory>

#include "tests/quic_peer/ngtcp2_node.h"
#include "tests/quic_peer/peer_error.h"
#include "tests/quic_peer/peer_options.h"
#include "tests/quic_peer/test_identity.h"
#include "tests/quic_peer/ticket_issuer.h"

namespace quic_peer {

class PeerServer final : public Ngtcp2Node {
 public:
  // `path` names the addresses of a real socket; the simulator's made-up ones otherwise.
  static std::expected<std::unique_ptr<PeerServer>, PeerError> create(
      const PeerIdentity& identity, PeerOptions options, EventSink events,
      PathAddresses path = PathAddresses::simulated(true));
  ~PeerServer() override;

  void handle_datagram(SimTime now, std::span<const std::uint8_t> datagram) override;
  std::size_t poll_transmit(SimTime now, std::span<std::uint8_t> buffer) override;

  // Whether a client Initial made the connection (it stays so after it ended).
  bool accepted() const { return accepted_; }
  // Not accepted yet, but it answered with a Retry or a Version Negotiation and waits
  // for the client to come back.
  bool expects_client() const { return !accepted_ && (retry_gate_.retries_sent() > 0 || negotiated_); }
  const PeerOptions& options() const { return options_; }

 private:
  PeerServer(PeerOptions options, EventSink events, PathAddresses path,
             gnutls_certificate_credentials_t credentials, std::shared_ptr<TicketIssuer> tickets);

  bool accept(SimTime now, std::span<const std::uint8_t> datagram);
  void answer_with_reset(std::span<const std::uint8_t> datagram);
  // A Version Negotiation for an Initial of a version the peer does not speak.
  bool negotiate_version(const ngtcp2_pkt_hd& header);
  void open_own_streams();

  void on_handshake_completed(SimTime now) override;
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) override;
  void on_extend_streams() override { open_own_streams(); }
  void on_datagram(std::span<const std::uint8_t> bytes) override;
  void before_write(SimTime now) override;
  std::optional<SimTime> role_timeout() const override;
  void on_role_timeout(SimTime now) override;

  PeerOptions options_;
  gnutls_certificate_credentials_t pending_credentials_;
  std::optional<SimTime> handshake_at_;
  bool accepted_ = false;
  bool resetting_ = false;
  std::uint32_t uni_opened_ = 0;
  std::uint64_t sent_since_key_update_ = 0;
  bool negotiated_ = false;  // a Version Negotiation went out
  RetryGate retry_gate_;
  std::shared_ptr<TicketIssuer> tickets_;
  // Source: bytes queued so far per stream.
  std::map<std::int64_t, std::uint64_t> sourced_;
  std::vector<std::uint8_t> own_id_;
  std::vector<std::uint8_t> own_reset_token_;
};

// The source application's bytes: a fixed pattern of the stream offset.
void fill_source_bytes(std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace quic_peer
