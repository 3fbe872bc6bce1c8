#pragma once
// The client side of one QUIC connection as a sans-I/O machine: datagrams and a time go
// in, datagrams and the next deadline come out; no sockets, clock reads or threads. It
// drives the TLS handshake through a CryptoSession over the three packet-number spaces,
// recovers lost frames (RFC 9002), carries flow-controlled streams both ways, and ends
// by CONNECTION_CLOSE, idle timeout or stateless reset. A congestion controller from
// the settings' factory bounds the bytes in flight, and a pacer spreads them out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "kuvo-quic/close_reason.h"
#include "kuvo-quic/congestion_controller.h"
#include "kuvo-quic/crypto_session.h"
#include "kuvo-quic/datagram_error.h"
#include "kuvo-quic/datagram_queue.h"
#include "kuvo-quic/flow_control.h"
#include "kuvo-quic/frame.h"
#include "kuvo-quic/key_phase.h"
#include "kuvo-quic/pacer.h"
#include "kuvo-quic/packet_header.h"
#include "kuvo-quic/packet_space.h"
#include "kuvo-quic/quic_time.h"
#include "kuvo-quic/rtt.h"
#include "kuvo-quic/stream.h"
#include "kuvo-quic/stream_error.h"
#include "kuvo-quic/transport_error.h"
#include "kuvo-quic/transport_settings.h"

namespace kuvo_quic {

// RFC 9000 §10.2: closing and draining last three PTOs; the idle timeout at least as long.
inline constexpr int kClosePtoCount = 3;

struct ConnectionIds {
  ConnectionId destination;  // the client's first, random destination id
  ConnectionId source;       // ours for the whole connection
};

struct ReadResult {
  std::size_t bytes = 0;
  bool fin = false;  // the stream's end was reached with these bytes
};

// Counters for tests and logs.
struct ConnectionStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t probes_fired = 0;
  std::uint64_t undecryptable = 0;
  std::uint64_t dropped_level_packets = 0;  // for a space whose keys are gone or not there yet
  std::uint64_t congestion_events = 0;
  std::uint64_t persistent_congestion = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
};

// The largest DATAGRAM payload whose frame (type, length, data) takes at most
// `frame_budget` bytes.
std::size_t largest_datagram_payload(std::size_t frame_budget);

// What the controller and the pacer see of the estimator: no smoothed RTT before the
// first sample (the estimator's 333 ms is a guess for timers, not a measurement).
RttEstimate rtt_estimate_of(const RttEstimator& rtt);

class Connection {
 public:
  // The session was opened with client_transport_parameters(settings, ids.source).
  Connection(std::unique_ptr<CryptoSession> session, const ConnectionIds& ids,
             const TransportSettings& settings, QuicTime now, std::uint32_t version = kQuicV1);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void handle_datagram(QuicTime now, std::span<const std::uint8_t> datagram);
  // The next datagram into `buffer`; 0 when nothing is to be sent now.
  std::size_t poll_transmit(QuicTime now, std::span<std::uint8_t> buffer);
  std::optional<QuicTime> next_timeout() const;
  void handle_timeout(QuicTime now);

  bool handshake_complete() const { return handshake_complete_; }
  bool handshake_confirmed() const { return handshake_confirmed_; }
  const std::optional<std::vector<std::uint8_t>>& alpn() const { return alpn_; }
  // Empty while the connection is alive.
  const std::optional<CloseReason>& close_reason() const { return close_reason_; }
  // Closing or draining is over: nothing more will be sent or awaited.
  bool is_closed() const { return phase_ == Phase::Closed; }
  // Closes with an application code (CONNECTION_CLOSE 0x1d once the handshake is done).
  void close(QuicTime now, std::uint64_t code, std::string_view reason);

  // A new stream, or StreamErrorKind::Blocked while the peer's limit is reached (a
  // STREAMS_BLOCKED frame tells it so).
  std::expected<std::uint64_t, StreamError> open_bi();
  std::expected<std::uint64_t, StreamError> open_uni();
  // Takes what fits the stream's send buffer; 0 means wait.
  std::expected<std::size_t, StreamError> write(std::uint64_t id, std::span<const std::uint8_t> bytes);
  std::expected<void, StreamError> finish(std::uint64_t id);
  // In-order bytes; {0, false} means wait.
  std::expected<ReadResult, StreamError> read(std::uint64_t id, std::span<std::uint8_t> out);
  std::expected<void, StreamError> reset_stream(std::uint64_t id, std::uint64_t code);
  std::expected<void, StreamError> stop_sending(std::uint64_t id, std::uint64_t code);
  // Whether a stream we opened is fully done (its state freed).
  bool stream_exists(std::uint64_t id) const { return streams_.contains(id); }

  const ConnectionStats& stats() const { return stats_; }
  const RttEstimator& rtt() const { return rtt_; }
  const std::optional<TransportParameters>& peer_params() const { return peer_params_; }
  QuicDuration pto_base() const;
  // Datagrams (connection_datagrams.cpp), RFC 9221. The largest payload one packet
  // carries under the peer's limit; 0 while the peer offered none.
  std::size_t max_datagram_size() const;
  // Queues a datagram; never waits. A full queue drops its oldest.
  std::expected<void, DatagramError> send_datagram(std::span<const std::uint8_t> datagram);
  // The oldest datagram received and not yet read; empty when none is waiting.
  std::optional<std::vector<std::uint8_t>> read_datagram();
  const DatagramQueue& datagrams_to_send() const { return datagram_send_; }
  const DatagramQueue& datagrams_received() const { return datagram_receive_; }

  // Congestion control (connection_congestion.cpp).
  std::uint64_t bytes_in_flight() const;
  const CongestionController& congestion_controller() const { return *controller_; }
  // The sender had room in the window and nothing to fill it with at its last try.
  bool app_limited() const { return app_limited_; }
  std::uint32_t version() const { return version_; }
  // After a Version Negotiation: the version one fresh attempt (a new session and
  // connection) is to use; empty otherwise.
  const std::optional<std::uint32_t>& next_attempt_version() const { return next_attempt_version_; }
  // A resumed session's 0-RTT keys were taken (none are used: nothing is sent before
  // the handshake is done).
  bool zero_rtt_keys_taken() const { return zero_rtt_taken_; }
  // 1-RTT key phases entered, by the peer's update or ours.
  std::uint64_t key_updates() const { return key_phase_.updates(); }

 private:
  enum class Phase : std::uint8_t { Open, Closing, Draining, Closed };

  struct PeerConnectionId {
    ConnectionId id;
    std::optional<StatelessResetToken> reset_token;
  };

  struct PacketDraft;
  class FrameSink;

  PacketSpaceState& space(PacketSpace s) { return spaces_[static_cast<std::size_t>(s)]; }
  const PacketSpaceState& space(PacketSpace s) const { return spaces_[static_cast<std::size_t>(s)]; }

  // Receiving (connection_receive.cpp).
  bool process_packet(QuicTime now, const NumberedPacket& header, std::span<const std::uint8_t> bytes);
  std::expected<void, TransportError> handle_frame(QuicTime now, PacketSpace s, const Frame& frame);
  std::expected<void, TransportError> on_ack_frame(QuicTime now, PacketSpace s, const AckFrame& ack);
  std::expected<void, TransportError> on_crypto_frame(PacketSpace s, const CryptoFrame& frame);
  std::expected<void, TransportError> on_new_connection_id(const NewConnectionIdFrame& frame);
  void on_connection_close(QuicTime now, const ConnectionCloseFrame& frame);
  void on_handshake_done(QuicTime now);
  void on_retry(const RetryPacket& retry, std::span<const std::uint8_t> bytes);
  bool is_stateless_reset(std::span<const std::uint8_t> datagram) const;
  void on_version_negotiation(QuicTime now, const VersionNegotiationPacket& packet);
  // Key phases and AEAD limits (connection_keys.cpp).
  std::expected<std::span<std::uint8_t>, PacketError> open_one_rtt(QuicTime now, LevelKeys& keys, bool bit,
                                                                   std::uint64_t number,
                                                                   std::span<const std::uint8_t> header,
                                                                   std::span<std::uint8_t> payload);
  void on_failed_open(QuicTime now, const LevelKeys& keys);
  void update_keys_if_due(QuicTime now);
  QuicDuration application_pto() const;

  // The handshake (connection_handshake.cpp).
  std::expected<void, TransportError> drain_handshake();
  std::expected<void, TransportError> on_handshake_complete();
  std::expected<void, TransportError> check_connection_ids(const TransportParameters& params) const;
  void discard_space(PacketSpace s);

  // Recovery (connection_recovery.cpp).
  void on_packet_acked(PacketSpace s, const SentPacket& packet);
  void on_packet_lost(PacketSpace s, const SentPacket& packet);
  void requeue_frames(PacketSpace s, const SentPacket& packet);
  std::optional<std::pair<QuicTime, PacketSpace>> pto_deadline() const;
  std::optional<std::pair<QuicTime, PacketSpace>> loss_deadline() const;
  void on_loss_timeout(QuicTime now);
  QuicDuration effective_idle_timeout() const;

  // Congestion control (connection_congestion.cpp).
  // Whether the window and the pacer let a new in-flight packet go at `now`.
  bool may_send_in_flight(QuicTime now) const;
  // When the pacer lets the next packet go, while only the pacer holds data back.
  std::optional<QuicTime> pacing_deadline() const;
  void on_sent_in_flight(QuicTime now, const SentPacket& packet);
  void on_acked_in_flight(QuicTime now, const std::vector<SentPacket>& acked);
  void end_of_ack(QuicTime now, PacketSpace s);
  // The packets one detection declared lost: their frames again, one congestion event.
  void on_packets_lost(QuicTime now, PacketSpace s, const std::vector<SentPacket>& lost);

  // Sending (connection_send.cpp).
  std::size_t build_datagram(QuicTime now, std::span<std::uint8_t> buffer);
  bool space_wants_to_send(QuicTime now, PacketSpace s, bool window_open) const;
  bool app_has_data(bool window_open) const;
  std::optional<PacketDraft> draft_packet(QuicTime now, PacketSpace s, std::span<std::uint8_t> out,
                                          bool window_open);
  void write_app_frames(FrameSink& sink, SentPacket& record);
  void write_stream_frames(FrameSink& sink, SentPacket& record);
  void write_datagram_frames(FrameSink& sink);
  std::expected<void, TransportError> on_datagram_frame(const DatagramFrame& frame);
  void seal(PacketSpace s, const PacketDraft& draft, std::span<std::uint8_t> packet);

  // Streams (connection_streams.cpp).
  std::expected<void, TransportError> on_stream_frame(const StreamFrame& frame);
  std::expected<void, TransportError> on_reset_stream(const ResetStreamFrame& frame);
  std::expected<void, TransportError> on_stop_sending(const StopSendingFrame& frame);
  std::expected<void, TransportError> on_max_stream_data(const MaxStreamDataFrame& frame);
  // The stream a frame names, opening peer streams up to it; nullptr for one already
  // gone. `sending`: the frame concerns our send half.
  std::expected<Stream*, TransportError> stream_for_frame(std::uint64_t id, bool sending,
                                                          std::uint64_t frame_type);
  Stream& create_stream(std::uint64_t id, bool peer_opened);
  std::expected<std::uint64_t, StreamError> open_stream(bool bidirectional);
  void after_consume(Stream& stream, std::uint64_t count);
  void collect_stream(std::uint64_t id);
  // The stream of an application call, or why it cannot be used.
  std::expected<Stream*, StreamError> usable_stream(std::uint64_t id);
  std::expected<Stream*, StreamError> writable_stream(std::uint64_t id);

  // Closing (connection_close.cpp).
  void close_with(QuicTime now, const TransportError& error);
  void enter_closing(QuicTime now, CloseReason reason, bool send_close);
  void enter_draining(QuicTime now, CloseReason reason);

  std::unique_ptr<CryptoSession> session_;
  TransportSettings settings_;
  std::uint32_t version_;
  std::optional<std::uint32_t> next_attempt_version_;
  Phase phase_ = Phase::Open;
  std::optional<CloseReason> close_reason_;
  std::optional<ConnectionCloseFrame> close_frame_;  // what closing sends (reason in close_text_)
  std::string close_text_;
  bool close_pending_ = false;
  QuicTime close_deadline_{0};

  std::array<PacketSpaceState, 3> spaces_;
  PacketSpace write_space_ = PacketSpace::Initial;  // where the handshake's next bytes go
  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_packet_sent_ = false;
  std::optional<std::vector<std::uint8_t>> alpn_;
  std::optional<TransportParameters> peer_params_;

  ConnectionId original_destination_;
  ConnectionId source_;
  ConnectionId destination_;
  std::optional<ConnectionId> peer_initial_source_;     // from the server's first Initial
  std::optional<ConnectionId> retry_source_;            // from the Retry we took
  std::vector<std::uint8_t> retry_token_;               // echoed in every Initial after it
  std::map<std::uint64_t, PeerConnectionId> peer_ids_;  // by sequence number
  std::uint64_t current_peer_id_ = 0;
  std::uint64_t retire_prior_to_ = 0;
  std::set<std::uint64_t> retire_pending_;

  KeyPhase key_phase_;
  std::optional<DirectionKeys> zero_rtt_keys_;  // until the handshake is done
  bool zero_rtt_taken_ = false;

  RttEstimator rtt_;
  std::optional<QuicTime> first_rtt_sample_;  // when the estimator took its first sample
  std::unique_ptr<CongestionController> controller_;
  Pacer pacer_;
  bool app_limited_ = false;
  int pto_count_ = 0;
  QuicTime last_receive_{0};
  QuicTime idle_start_{0};        // the idle timer runs from here
  bool handshake_acked_ = false;  // the server acknowledged a Handshake packet
  QuicTime last_eliciting_sent_{0};
  bool eliciting_since_receive_ = false;
  bool ping_pending_ = false;
  std::deque<PathData> path_responses_;

  // Streams and flow control.
  std::map<std::uint64_t, Stream> streams_;
  std::set<std::uint64_t> control_streams_;  // streams with a control frame to send
  std::uint64_t next_stream_cursor_ = 0;     // round robin over streams with data
  SendCredit connection_credit_;
  ReceiveWindow connection_window_;
  std::uint64_t local_streams_bidi_limit_ = 0;  // what the peer allows us
  std::uint64_t local_streams_uni_limit_ = 0;
  std::uint64_t next_bidi_index_ = 0;
  std::uint64_t next_uni_index_ = 0;
  std::optional<std::uint64_t> streams_blocked_bidi_;  // limit to report in STREAMS_BLOCKED
  std::optional<std::uint64_t> streams_blocked_uni_;
  std::optional<std::uint64_t> streams_blocked_reported_bidi_;  // the limit last reported
  std::optional<std::uint64_t> streams_blocked_reported_uni_;
  bool data_blocked_pending_ = false;
  // Peer-opened streams: how many were opened and closed, and the limit we advertised.
  std::array<std::uint64_t, 2> peer_opened_{0, 0};  // [bidi, uni]
  std::array<std::uint64_t, 2> peer_closed_{0, 0};
  std::array<std::uint64_t, 2> peer_limit_{0, 0};
  std::array<bool, 2> max_streams_pending_{false, false};

  DatagramQueue datagram_send_;
  DatagramQueue datagram_receive_;

  ConnectionStats stats_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace kuvo_quic
