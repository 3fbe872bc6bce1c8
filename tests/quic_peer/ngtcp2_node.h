#pragma once
// What the test peer and the test client share: one ngtcp2 connection with its GnuTLS
// session behind SimNode, its streams (send buffers kept until acknowledged, received
// bytes counted and hashed, credit returned as soon as they arrive), its close and its
// event log. The server and the client differ only in how the connection starts and in
// what they do with stream data.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kuvo-quic/tests/sim/sim_node.h"
#include "tests/quic_peer/event_log.h"
#include "tests/quic_peer/send_buffer.h"
#include "tests/quic_peer/sha256.h"

namespace quic_peer {

using kuvo_quic::sim::SimTime;

struct StreamState {
  SendBuffer out;
  bool fin_wanted = false;
  bool fin_sent = false;
  Sha256 sent_hash;
  std::uint64_t received = 0;
  Sha256 received_hash;
  bool fin_received = false;
  // The other side's RESET_STREAM (ngtcp2 answers its STOP_SENDING with one).
  std::optional<std::uint64_t> reset_code;
  bool write_shut = false;  // the other side stopped it, or this side reset it
  bool closed = false;
};

// How the connection ended.
enum class CloseKind : std::uint8_t { LocalClose, PeerClose, Idle, StatelessReset, Error };

struct CloseInfo {
  CloseKind kind;
  bool application = false;  // an application close (0x1d), not a transport one
  std::uint64_t code = 0;
  std::string reason;
};

// Addresses the connection's path carries (in the simulator, two made-up ones).
struct PathAddresses {
  sockaddr_storage local{};
  socklen_t local_length = 0;
  sockaddr_storage remote{};
  socklen_t remote_length = 0;
  static PathAddresses simulated(bool server);
};

class Ngtcp2Node : public kuvo_quic::sim::SimNode {
 public:
  ~Ngtcp2Node() override;
  Ngtcp2Node(const Ngtcp2Node&) = delete;
  Ngtcp2Node& operator=(const Ngtcp2Node&) = delete;

  void handle_datagram(SimTime now, std::span<const std::uint8_t> datagram) override;
  std::size_t poll_transmit(SimTime now, std::span<std::uint8_t> buffer) override;
  std::optional<SimTime> next_timeout() const override;
  void handle_timeout(SimTime now) override;

  // Queues bytes (and the end) on a stream this side may write.
  void send(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin);
  // Queues a DATAGRAM frame's payload; sent before stream data.
  void send_datagram(std::span<const std::uint8_t> bytes);
  std::uint64_t datagrams_received() const { return datagrams_received_; }
  std::uint64_t datagrams_sent() const { return datagrams_sent_; }
  void reset_stream(std::int64_t stream_id, std::uint64_t code);
  void stop_sending(std::int64_t stream_id, std::uint64_t code);
  // Closes with an application code and reason (CONNECTION_CLOSE 0x1d).
  void close(SimTime now, std::uint64_t code, const std::string& reason);

  bool handshake_completed() const { return handshake_completed_; }
  std::optional<std::string> alpn() const { return alpn_; }
  bool closed() const { return close_.has_value(); }
  const std::optional<CloseInfo>& close_info() const { return close_; }
  const StreamState* stream(std::int64_t stream_id) const;
  const std::map<std::int64_t, StreamState>& streams() const { return streams_; }

 protected:
  Ngtcp2Node(EventSink events, std::uint64_t seed, PathAddresses path);

  // Hooks for the two roles.
  virtual void on_handshake_completed(SimTime) {}
  virtual void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) {}
  virtual void on_extend_streams() {}
  virtual void on_datagram(std::span<const std::uint8_t>) {}
  // Called before each write round: refill sources, fire the role's own timers.
  virtual void before_write(SimTime) {}
  virtual std::optional<SimTime> role_timeout() const { return std::nullopt; }
  virtual void on_role_timeout(SimTime) {}

  // The callbacks both roles install; each role adds its own few.
  static ngtcp2_callbacks common_callbacks();
  // The GnuTLS session's common part: priorities, ALPN h3, the ngtcp2 glue.
  bool configure_tls(gnutls_session_t session);
  void adopt(ngtcp2_conn* conn, gnutls_session_t session, gnutls_certificate_credentials_t credentials);

  void log(nlohmann::json event);
  StreamState& stream_state(std::int64_t stream_id) { return streams_[stream_id]; }
  void end(CloseInfo info, SimTime now);
  void fail(int liberr, SimTime now);
  // Drops the connection without a word (the stateless-reset switch).
  void forget_connection();
  ngtcp2_conn* conn() const { return conn_; }
  const ngtcp2_path& path() const { return path_; }
  static ngtcp2_tstamp stamp(SimTime now);
  // Defaults with the node's clock start and random source.
  ngtcp2_settings base_settings(SimTime now);
  // What this side lets the other send, and its idle timeout.
  struct Limits {
    std::uint64_t stream_window;
    std::uint64_t connection_window;
    std::uint64_t streams_bidi;
    std::uint64_t streams_uni;
    std::chrono::milliseconds idle_timeout;
  };
  static ngtcp2_transport_params base_params(const Limits& limits);
  std::uint64_t random64() { return random_(); }
  void fill_random(std::span<std::uint8_t> out);
  void queue_datagram(std::span<const std::uint8_t> bytes) {
    pending_.emplace_back(bytes.begin(), bytes.end());
  }

  SimTime last_now_{};

 private:
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t length, void* self, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* self,
                      void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* self);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* self, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* self, void*);
  static int on_handshake(ngtcp2_conn*, void* self);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t length,
                              void* self);
  static int on_extend(ngtcp2_conn*, std::uint64_t, void* self);
  static int on_update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                           ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                           ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                           const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                           std::size_t secretlen, void* self);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                  void* self);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* self);
  static void on_rand(std::uint8_t* out, std::size_t length, const ngtcp2_rand_ctx* context);
  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref);

  std::size_t write_streams(SimTime now, std::span<std::uint8_t> buffer);
  // A packet with the next queued datagram; 0 when none is queued or the window is full.
  std::size_t write_datagram(SimTime now, std::span<std::uint8_t> buffer);
  // Writes the CONNECTION_CLOSE, queues it and starts the closing period.
  void send_close(const ngtcp2_connection_close_error& error, SimTime now);
  void record_peer_close(SimTime now);

  EventSink events_;
  std::mt19937_64 random_;
  PathAddresses addresses_;
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::map<std::int64_t, StreamState> streams_;
  std::int64_t next_writer_ = 0;  // round robin over streams with bytes to write
  std::deque<std::vector<std::uint8_t>> pending_;
  std::deque<std::vector<std::uint8_t>> datagrams_out_;
  std::uint64_t datagrams_received_ = 0;
  std::uint64_t datagrams_sent_ = 0;
  std::vector<std::uint8_t> close_packet_;  // resent while closing
  std::optional<SimTime> closing_until_;
  bool handshake_completed_ = false;
  std::optional<std::string> alpn_;
  std::optional<CloseInfo> close_;
  bool stateless_reset_seen_ = false;

 protected:
  // Tokens of the connection ids this side issued, for the stateless-reset switch.
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> reset_tokens_;
};

}  // namespace quic_peer
