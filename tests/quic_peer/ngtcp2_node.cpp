/*
 * Drives one ngtcp2 connection from a virtual clock. Incoming packets enter through
 * handle_datagram, where ngtcp2 runs the static callbacks; these find the node through their user
 * pointer, update the stream map and call the role's hooks. Outgoing packets leave through
 * poll_transmit, first the queued ones, then DATAGRAM frames, then stream data in turn. Timers
 * pass through next_timeout and handle_timeout. Each of the three ways to end a connection on this
 * side or the other's finishes in end(), which fills close_; from then on the node at most repeats
 * its close packet.
 */
#include "tests/quic_peer/ngtcp2_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quic_peer {

namespace {

// ngtcp2 reads a zero timestamp as "never", so the virtual clock starts one second in.
constexpr ngtcp2_tstamp kEpoch = NGTCP2_SECONDS;
// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriorities = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr std::size_t kPacketBuffer = 1500;
// Upper bound on the pieces of a send buffer offered in one write; a stream with more pieces left
// continues in a later packet.
constexpr std::size_t kVecsPerWrite = 16;
// A closing endpoint answers stray packets with its close for three probe timeouts.
constexpr int kClosingPtos = 3;
constexpr std::uint16_t kSimulatedClientPort = 50000;
constexpr std::uint16_t kSimulatedServerPort = 4433;

Ngtcp2Node* node(void* self) { return static_cast<Ngtcp2Node*>(self); }

// Port and address go in network byte order. The length handed back is that of sockaddr_in, not of
// the larger storage around it.
sockaddr_storage loopback(std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  length = sizeof(sockaddr_in);
  return storage;
}

}  // namespace

// The two roles get mirrored pairs: the client has local 50000 and remote 4433, the server local
// 4433 and remote 50000, so one side's local address is the other's remote.
PathAddresses PathAddresses::simulated(bool server) {
  PathAddresses out;
  const std::uint16_t local = server ? kSimulatedServerPort : kSimulatedClientPort;
  const std::uint16_t remote = server ? kSimulatedClientPort : kSimulatedServerPort;
  out.local = loopback(local, out.local_length);
  out.remote = loopback(remote, out.remote_length);
  return out;
}

Ngtcp2Node::Ngtcp2Node(EventSink events, std::uint64_t seed, PathAddresses path)
    : events_(std::move(events)), random_(seed), addresses_(path) {
  // path_ points into addresses_, and conn_ref_ points back to this object, so the node has to
  // stay at one address for its whole life.
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&addresses_.local), addresses_.local_length};
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&addresses_.remote), addresses_.remote_length};
  conn_ref_.get_conn = conn_of;
  conn_ref_.user_data = this;
}

Ngtcp2Node::~Ngtcp2Node() { forget_connection(); }

// Frees the connection and the session before the credentials the session may refer to. The
// pointers are nulled because the destructor runs this again after an earlier call. close_ stays
// unset, so closed() doesn't tell that the connection is gone; callers also have to test conn_.
void Ngtcp2Node::forget_connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  conn_ = nullptr;
  session_ = nullptr;
  credentials_ = nullptr;
}

// Counts are taken as nanoseconds: a virtual time of 5 ms becomes 1,005,000,000. next_timeout does
// the reverse, and both must use the same offset.
ngtcp2_tstamp Ngtcp2Node::stamp(SimTime now) { return kEpoch + static_cast<ngtcp2_tstamp>(now.count()); }

ngtcp2_transport_params Ngtcp2Node::base_params(const Limits& limits) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = limits.stream_window;
  params.initial_max_stream_data_bidi_remote = limits.stream_window;
  params.initial_max_stream_data_uni = limits.stream_window;
  params.initial_max_data = limits.connection_window;
  params.initial_max_streams_bidi = limits.streams_bidi;
  params.initial_max_streams_uni = limits.streams_uni;
  // ngtcp2 durations are nanoseconds, so a limit of 30,000 ms is stored as 30,000,000,000.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(limits.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  return params;
}

ngtcp2_settings Ngtcp2Node::base_settings(SimTime now) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = stamp(now);
  // on_rand gets only this context, no user pointer, and casts the handle back to the node.
  settings.rand_ctx.native_handle = this;
  return settings;
}

void Ngtcp2Node::fill_random(std::span<std::uint8_t> out) {
  // Takes the low byte of one generator draw per output byte. With the same seed and the same
  // order of calls, connection ids and tokens repeat from run to run.
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random_());
}

// Stamps the event with last_now_, since most callbacks get no time of their own. The entry points
// therefore set last_now_ before they call into ngtcp2.
void Ngtcp2Node::log(nlohmann::json event) {
  if (!events_) return;
  event["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(last_now_).count();
  // An indent of -1 keeps the object on one line. The replace handler matters for close reasons,
  // which are bytes from the other side: invalid UTF-8 would otherwise make dump throw.
  events_(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ngtcp2_conn* Ngtcp2Node::conn_of(ngtcp2_crypto_conn_ref* ref) { return node(ref->user_data)->conn_; }

// The ngtcp2_crypto_* entries do the cryptographic work through the library; the on_* entries
// expect the connection's user pointer to be an Ngtcp2Node.
ngtcp2_callbacks Ngtcp2Node::common_callbacks() {
  ngtcp2_callbacks callbacks{};
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = on_update_key;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_new_connection_id;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.acked_stream_data_offset = on_acked;
  callbacks.stream_open = on_stream_open;
  callbacks.stream_close = on_stream_close;
  callbacks.stream_reset = on_stream_reset;
  callbacks.handshake_completed = on_handshake;
  callbacks.extend_max_local_streams_bidi = on_extend;
  callbacks.extend_max_local_streams_uni = on_extend;
  callbacks.recv_stateless_reset = on_stateless_reset;
  callbacks.recv_datagram = on_recv_datagram;
  return callbacks;
}

bool Ngtcp2Node::configure_tls(gnutls_session_t session) {
  static const char kH3[] = "h3";
  // The length 2 leaves out the string's terminating zero, which is not part of the protocol name.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
  // The TLS glue gets from session to connection through this pointer. It leads to conn_of, which
  // reads conn_ at call time, so it can be set before adopt() stores the connection.
  gnutls_session_set_ptr(session, &conn_ref_);
  // With the mandatory flag, a handshake without a common protocol fails instead of going on
  // without one.
  return gnutls_priority_set_direct(session, kPriorities, nullptr) == 0 &&
         gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY) == 0;
}

// Takes ownership of all three handles; forget_connection frees them. It doesn't free handles
// already held, so it is meant for a node that has none.
void Ngtcp2Node::adopt(ngtcp2_conn* conn, gnutls_session_t session,
                       gnutls_certificate_credentials_t credentials) {
  conn_ = conn;
  session_ = session;
  credentials_ = credentials;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
}

const StreamState* Ngtcp2Node::stream(std::int64_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Only queues: the bytes leave in a later poll_transmit. An unknown id creates its entry. After a
// requested end or a shut write side, further calls are dropped whole, so nothing can follow the
// fin.
void Ngtcp2Node::send(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) {
  StreamState& s = streams_[stream_id];
  if (s.write_shut || s.fin_wanted) return;
  s.out.append(bytes);
  // Hashes bytes as they are queued, so the digest can cover data that is not yet sent or
  // acknowledged.
  s.sent_hash.update(bytes);
  if (fin) s.fin_wanted = true;
}

void Ngtcp2Node::send_datagram(std::span<const std::uint8_t> bytes) {
  datagrams_out_.emplace_back(bytes.begin(), bytes.end());
}

void Ngtcp2Node::reset_stream(std::int64_t stream_id, std::uint64_t code) {
  if (!conn_ || closed()) return;
  // Keeps write_streams from offering the stream again; bytes still queued for it are not sent.
  streams_[stream_id].write_shut = true;
  ngtcp2_conn_shutdown_stream_write(conn_, stream_id, code);
  log({{"event", "reset_sent"}, {"stream", stream_id}, {"code", code}});
}

void Ngtcp2Node::stop_sending(std::int64_t stream_id, std::uint64_t code) {
  if (!conn_ || closed()) return;
  ngtcp2_conn_shutdown_stream_read(conn_, stream_id, code);
  log({{"event", "stop_sending_sent"}, {"stream", stream_id}, {"code", code}});
}

void Ngtcp2Node::end(CloseInfo info, SimTime now) {
  last_now_ = now;
  // Logged before the move below, which empties info.reason.
  log({{"event", "closed"},
       {"kind", static_cast<int>(info.kind)},
       {"application", info.application},
       {"code", info.code},
       {"reason", info.reason}});
  close_ = std::move(info);
}

// Needs a live conn_, and runs before end() so that the packet is ready when closed() becomes
// true. The kept copy is what handle_datagram repeats.
void Ngtcp2Node::send_close(const ngtcp2_connection_close_error& error, SimTime now) {
  close_packet_.resize(kPacketBuffer);
  ngtcp2_path_storage out_path;
  ngtcp2_path_storage_zero(&out_path);
  const auto n = ngtcp2_conn_write_connection_close(conn_, &out_path.path, nullptr, close_packet_.data(),
                                                    close_packet_.size(), &error, stamp(now));
  // Zero or an error leaves the packet empty: nothing is queued and nothing is repeated later.
  close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!close_packet_.empty()) queue_datagram(close_packet_);
  // With a probe timeout of 100 ms, the closing period ends 300 ms after now.
  closing_until_ = now + kClosingPtos * SimTime(ngtcp2_conn_get_pto(conn_));
}

void Ngtcp2Node::close(SimTime now, std::uint64_t code, const std::string& reason) {
  if (!conn_ || closed()) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(error, now);
  end({CloseKind::LocalClose, true, code, reason}, now);
}

// Turns a library error into a transport close. A TLS failure is reported through its alert, any
// other error through ngtcp2's own mapping to a transport code.
void Ngtcp2Node::fail(int liberr, SimTime now) {
  ngtcp2_connection_close_error error;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_),
                                                                nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  send_close(error, now);
  end({CloseKind::Error, false, error.error_code, ngtcp2_strerror(liberr)}, now);
}

void Ngtcp2Node::record_peer_close(SimTime now) {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  // on_stateless_reset sets the flag during the same packet read, before that read returns the
  // draining code, so the two cases can be told apart here.
  CloseInfo info{stateless_reset_seen_ ? CloseKind::StatelessReset : CloseKind::PeerClose,
                 error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, error.error_code,
                 std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)};
  end(std::move(info), now);
}

void Ngtcp2Node::handle_datagram(SimTime now, std::span<const std::uint8_t> datagram) {
  last_now_ = now;
  if (closed()) {
    // After a close by the other side or an idle end there is no closing deadline, so such a node
    // stays silent.
    if (closing_until_ && now < *closing_until_ && !close_packet_.empty()) queue_datagram(close_packet_);
    return;
  }
  if (!conn_) return;
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &info, datagram.data(), datagram.size(), stamp(now));
  if (rv == 0) return;
  // The three outcomes differ in what is sent: draining and dropping end without a packet, while
  // other errors go through fail(), which writes a close.
  if (rv == NGTCP2_ERR_DRAINING) {
    record_peer_close(now);
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    end({CloseKind::Error, false, 0, ngtcp2_strerror(rv)}, now);
  } else {
    fail(rv, now);
  }
}

// Gives at most one packet per call; 0 means nothing can go out now. Queued packets come first and
// go out even when the connection is closed, which is how the close packet leaves.
std::size_t Ngtcp2Node::poll_transmit(SimTime now, std::span<std::uint8_t> buffer) {
  last_now_ = now;
  // The hook may queue a packet or close the connection, so both are tested again below.
  if (pending_.empty() && conn_ && !closed()) before_write(now);
  if (!pending_.empty()) {
    const std::size_t size = std::min(buffer.size(), pending_.front().size());
    std::copy_n(pending_.front().begin(), size, buffer.begin());
    pending_.pop_front();
    return size;
  }
  if (!conn_ || closed()) return 0;
  return write_streams(now, buffer);
}

std::size_t Ngtcp2Node::write_datagram(SimTime now, std::span<std::uint8_t> buffer) {
  ngtcp2_path_storage out_path;
  ngtcp2_path_storage_zero(&out_path);
  while (!datagrams_out_.empty()) {
    auto& front = datagrams_out_.front();
    ngtcp2_vec vec{front.data(), front.size()};
    int accepted = 0;
    ngtcp2_pkt_info info{};
    const auto n =
        ngtcp2_conn_writev_datagram(conn_, &out_path.path, &info, buffer.data(), buffer.size(), &accepted,
                                    NGTCP2_WRITE_DATAGRAM_FLAG_NONE, datagrams_sent_, &vec, 1, stamp(now));
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      datagrams_out_.pop_front();  // too large for the other side, or not offered
      continue;
    }
    if (n < 0) {
      fail(static_cast<int>(n), now);
      return 0;
    }
    // A packet may be written without the datagram, for instance when other frames fill it. The
    // payload then stays at the front for the next try.
    if (accepted != 0) {
      datagrams_out_.pop_front();
      ++datagrams_sent_;
    }
    return static_cast<std::size_t>(n);
  }
  return 0;
}

std::size_t Ngtcp2Node::write_streams(SimTime now, std::span<std::uint8_t> buffer) {
  if (const std::size_t n = write_datagram(now, buffer); n > 0 || closed()) {
    // If the datagram write failed, fail() has queued a close packet, and poll_transmit returns
    // it. The recursion ends there because closed() is now true.
    return n > 0 ? n : poll_transmit(now, buffer);
  }
  std::vector<std::int64_t> ready;
  for (const auto& [id, s] : streams_) {
    // A stream with no bytes left still counts while its fin is unsent, so that a bare fin goes
    // out.
    if (!s.write_shut && !s.fin_sent && (s.out.unsent_size() > 0 || s.fin_wanted)) ready.push_back(id);
  }
  // Ids come sorted from the map. With ready streams 0, 4, 8 and next_writer_ at 5, the order
  // becomes 8, 0, 4; after stream 8 writes, next_writer_ is 9 and the order is 0, 4, 8 again.
  std::rotate(ready.begin(), std::lower_bound(ready.begin(), ready.end(), next_writer_), ready.end());
  ngtcp2_path_storage out_path;
  ngtcp2_path_storage_zero(&out_path);
  for (const std::int64_t id : ready) {
    StreamState& s = streams_[id];
    std::array<ngtcp2_vec, kVecsPerWrite> vecs{};
    const std::size_t count = s.out.unsent(vecs);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += vecs[i].len;
    // The fin is offered only if the gathered pieces reach the end of the buffer; if 16 pieces
    // don't cover it all, it waits for a later packet.
    const bool fin = s.fin_wanted && total == s.out.unsent_size();
    // Stays negative when the packet carries no frame of this stream, unlike 0, which can mean a
    // bare fin was taken.
    ngtcp2_ssize taken = -1;
    ngtcp2_pkt_info info{};
    const auto n =
        ngtcp2_conn_writev_stream(conn_, &out_path.path, &info, buffer.data(), buffer.size(), &taken,
                                  fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, id,
                                  vecs.data(), count, stamp(now));
    // Flow control holds back this stream alone, so the next one gets its chance.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) continue;
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      s.write_shut = true;
      continue;
    }
    if (n < 0) {
      fail(static_cast<int>(n), now);
      return poll_transmit(now, buffer);
    }
    if (taken >= 0) {
      s.out.written(static_cast<std::size_t>(taken));
      // ngtcp2 may take fewer bytes than offered, and then the fin did not go out either. With
      // 3000 offered and 1200 taken, the stream stays ready for the other 1800.
      if (fin && static_cast<std::uint64_t>(taken) == total) s.fin_sent = true;
    }
    if (n > 0) next_writer_ = id + 1;
    return static_cast<std::size_t>(n);
  }
  ngtcp2_pkt_info info{};
  // Reached when no stream could write: acknowledgements, handshake data and other control frames
  // still need a packet.
  const auto n =
      ngtcp2_conn_write_pkt(conn_, &out_path.path, &info, buffer.data(), buffer.size(), stamp(now));
  if (n < 0) {
    fail(static_cast<int>(n), now);
    return poll_transmit(now, buffer);
  }
  return static_cast<std::size_t>(n);
}

std::optional<SimTime> Ngtcp2Node::next_timeout() const {
  // While closing, the only timer is the end of that period; once it is cleared there is none.
  if (closed()) return closing_until_;
  std::optional<SimTime> next = role_timeout();
  if (conn_) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // The maximum value means ngtcp2 has no timer armed. An expiry at or before the epoch is
    // clamped to 0, as the unsigned subtraction would wrap; 1,025,000,000 gives 25 ms.
    if (expiry != UINT64_MAX) {
      const SimTime at(expiry > kEpoch ? static_cast<SimTime::rep>(expiry - kEpoch) : 0);
      if (!next || at < *next) next = at;
    }
  }
  return next;
}

void Ngtcp2Node::handle_timeout(SimTime now) {
  last_now_ = now;
  if (closed()) {
    // Clearing the deadline stops next_timeout from returning a time that has already passed.
    if (closing_until_ && now >= *closing_until_) closing_until_.reset();
    return;
  }
  if (auto at = role_timeout(); at && *at <= now) on_role_timeout(now);
  // The role's timer may have closed or dropped the connection, so it is checked again before
  // ngtcp2 is used.
  if (closed() || !conn_) return;
  if (ngtcp2_conn_get_expiry(conn_) > stamp(now)) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, stamp(now));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end({CloseKind::Idle, false, 0, "idle"}, now);
  } else if (rv != 0) {
    fail(rv, now);
  }
}

int Ngtcp2Node::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                    const std::uint8_t* data, std::size_t length, void* self, void*) {
  Ngtcp2Node& n = *node(self);
  StreamState& s = n.streams_[id];
  const std::span<const std::uint8_t> bytes(data, length);
  s.received += length;
  s.received_hash.update(bytes);
  // The application reads at once, so the credit goes back at once.
  ngtcp2_conn_extend_max_stream_offset(conn, id, length);
  ngtcp2_conn_extend_max_offset(conn, length);
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (fin) {
    s.fin_received = true;
    n.log(
        {{"event", "stream_fin"}, {"stream", id}, {"bytes", s.received}, {"sha256", s.received_hash.hex()}});
  }
  // Comes last, so the hook sees counts, hash and fin flag that already include these bytes.
  n.on_stream_data(id, bytes, fin);
  return 0;
}

int Ngtcp2Node::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                         void* self, void*) {
  // ngtcp2 reports acknowledged ranges in order without gaps, so offset plus length is the point
  // up to which the data is acknowledged.
  node(self)->streams_[id].out.acknowledged(offset + length);
  return 0;
}

int Ngtcp2Node::on_stream_open(ngtcp2_conn*, std::int64_t id, void* self) {
  node(self)->streams_[id];
  node(self)->log({{"event", "stream_open"}, {"stream", id}});
  return 0;
}

int Ngtcp2Node::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                void* self, void*) {
  Ngtcp2Node& n = *node(self);
  // The entry is kept after the close, so its counts and hashes can still be read through
  // stream().
  n.streams_[id].closed = true;
  // ngtcp2 leaves the other side's stream limit where it was: a closed stream of theirs
  // gives them room for one more.
  const bool theirs = ((id & 1) != 0) == (ngtcp2_conn_is_server(conn) == 0);
  if (theirs && (id & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (theirs && (id & 2) != 0) ngtcp2_conn_extend_max_streams_uni(conn, 1);
  nlohmann::json event{{"event", "stream_closed"}, {"stream", id}};
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) event["code"] = code;
  n.log(std::move(event));
  return 0;
}

int Ngtcp2Node::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                                void* self, void*) {
  Ngtcp2Node& n = *node(self);
  n.streams_[id].reset_code = code;
  n.log({{"event", "stream_reset"}, {"stream", id}, {"code", code}, {"final_size", final_size}});
  return 0;
}

int Ngtcp2Node::on_handshake(ngtcp2_conn*, void* self) {
  Ngtcp2Node& n = *node(self);
  n.handshake_completed_ = true;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(n.session_, &selected) == 0) {
    n.alpn_ = std::string(reinterpret_cast<const char*>(selected.data), selected.size);
  }
  n.log({{"event", "handshake_completed"},
         {"alpn", n.alpn_.value_or("")},
         {"resumed", gnutls_session_is_resumed(n.session_) != 0},
         {"early_data", (gnutls_session_get_flags(n.session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0}});
  // Called after the ALPN result is stored, so the hook can read alpn(). The time is that of the
  // entry point now running.
  n.on_handshake_completed(n.last_now_);
  return 0;
}

int Ngtcp2Node::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                                 void* self) {
  Ngtcp2Node& n = *node(self);
  ++n.datagrams_received_;
  n.on_datagram(std::span(data, length));
  return 0;
}

int Ngtcp2Node::on_update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                              ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                              ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                              const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                              std::size_t secretlen, void* self) {
  // ngtcp2 derives the next phase's keys once a phase begins: once after the handshake,
  // then once per update, whichever side started it.
  node(self)->log({{"event", "next_keys_derived"}});
  return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                     current_rx_secret, current_tx_secret, secretlen, self);
}

// Serves both the two-way and the one-way limit, so the hook isn't told which of them grew.
int Ngtcp2Node::on_extend(ngtcp2_conn*, std::uint64_t, void* self) {
  node(self)->on_extend_streams();
  return 0;
}

int Ngtcp2Node::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                     void* self) {
  Ngtcp2Node& n = *node(self);
  std::vector<std::uint8_t> id(length);
  n.fill_random(id);
  ngtcp2_cid_init(cid, id.data(), id.size());
  n.fill_random(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  // The token is stored under its connection id, so that a reset can later be built for an id this
  // side gave out.
  n.reset_tokens_[id].assign(token, token + NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int Ngtcp2Node::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* self) {
  node(self)->stateless_reset_seen_ = true;
  node(self)->log({{"event", "stateless_reset_received"}});
  return 0;
}

void Ngtcp2Node::on_rand(std::uint8_t* out, std::size_t length, const ngtcp2_rand_ctx* context) {
  node(context->native_handle)->fill_random(std::span(out, length));
}

}  // namespace quic_peer
