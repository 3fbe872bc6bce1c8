/*
 * Sets up a client connection and runs its timers. The constructor makes the Initial keys and
 * drains the first handshake bytes; afterwards next_timeout reports the earliest deadline and
 * handle_timeout acts on those that have passed. Both work deadlines out afresh from the same
 * state and read no clock, so the caller passes the time in. Loss, probe and idle timers count
 * only while phase_ is Open; a closing connection waits for close_deadline_ alone, and a Closed
 * one has no deadline.
 */
#include "kuvo-quic/connection.h"

#include <algorithm>

namespace kuvo_quic {
namespace {

// Back-off doublings at most, so the PTO never overflows.
constexpr int kMaxPtoBackoff = 16;

}  // namespace

Connection::Connection(std::unique_ptr<CryptoSession> session, const ConnectionIds& ids,
                       const TransportSettings& settings, QuicTime now, std::uint32_t version)
    : session_(std::move(session)),
      settings_(settings),
      version_(version),
      spaces_{PacketSpaceState(true, QuicDuration{0}), PacketSpaceState(true, QuicDuration{0}),
              PacketSpaceState(false, settings.max_ack_delay)},
      original_destination_(ids.destination),
      source_(ids.source),
      destination_(ids.destination),
      controller_(congestion_factory(settings).make(now, static_cast<std::uint16_t>(settings.payload_size))),
      pacer_(congestion_factory(settings).pacing_gain(), settings.payload_size),
      connection_window_(settings.connection_window),
      peer_limit_{settings.peer_bidi_streams, settings.peer_uni_streams},
      datagram_send_(settings.datagram_queue_bytes),
      datagram_receive_(settings.datagram_queue_bytes) {
  last_receive_ = now;
  idle_start_ = now;
  peer_ids_[0] = PeerConnectionId{ids.destination, std::nullopt};
  // The server derives matching keys from the destination id in the client's first packet, so
  // these must come from ids.destination.
  auto keys = session_->make_initial_keys(ids.destination.view(), Side::Client);
  if (!keys) {
    enter_closing(
        now,
        CloseReason{CloseKind::Transport, false,
                    static_cast<std::uint64_t>(TransportErrorCode::InternalError), 0, keys.error().text()},
        false);
    return;
  }
  space(PacketSpace::Initial).keys.emplace(std::move(*keys));
  if (auto r = drain_handshake(); !r) close_with(now, r.error());
}

QuicDuration Connection::pto_base() const { return rtt_.pto(QuicDuration{0}); }

QuicDuration Connection::effective_idle_timeout() const {
  // Zero means no limit on that side. With 30 s here and 10 s from the peer the result starts as
  // 10 s; with 0 here it is also the peer's 10 s; with both 0 it stays 0, which the callers read
  // as no idle timer.
  QuicDuration idle = settings_.idle_timeout;
  if (peer_params_ && peer_params_->max_idle_timeout_ms > 0) {
    const QuicDuration peer = std::chrono::milliseconds(peer_params_->max_idle_timeout_ms);
    if (idle.count() == 0 || peer < idle) idle = peer;
  }
  if (idle.count() == 0) return idle;
  // RFC 9000 §10.1: never shorter than three PTOs, so a few losses do not end it.
  return std::max(idle, kClosePtoCount * pto_base());
}

std::optional<QuicTime> Connection::next_timeout() const {
  if (phase_ == Phase::Closed) return std::nullopt;
  if (phase_ != Phase::Open) return close_deadline_;
  std::optional<QuicTime> earliest;
  auto consider = [&](std::optional<QuicTime> t) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
  };
  // A loss deadline hides the probe timer, matching the order in handle_timeout; otherwise the
  // caller could wake for a probe that would not fire.
  if (auto loss = loss_deadline()) {
    consider(loss->first);
  } else if (auto pto = pto_deadline()) {
    consider(pto->first);
  }
  consider(pacing_deadline());
  for (const PacketSpaceState& s : spaces_) {
    if (s.keys) consider(s.acks.deadline());
  }
  const QuicDuration idle = effective_idle_timeout();
  if (idle.count() > 0) consider(idle_start_ + idle);
  // Left out while a ping is waiting to be sent, since its deadline has already passed and would
  // wake the caller again and again.
  if (handshake_complete_ && settings_.keep_alive.count() > 0 && !ping_pending_) {
    consider(std::max(last_receive_, last_eliciting_sent_) + QuicDuration(settings_.keep_alive));
  }
  return earliest;
}

void Connection::handle_timeout(QuicTime now) {
  if (phase_ == Phase::Closed) return;
  if (phase_ != Phase::Open) {
    if (now >= close_deadline_) phase_ = Phase::Closed;
    return;
  }
  // Idle expiry is tested first and goes straight to Closed, so no probe or ping is prepared for a
  // connection that has ended.
  const QuicDuration idle = effective_idle_timeout();
  if (idle.count() > 0 && now >= idle_start_ + idle) {
    close_reason_ = CloseReason{CloseKind::IdleTimeout, false, 0, 0, "idle timeout"};
    phase_ = Phase::Closed;
    return;
  }
  if (auto loss = loss_deadline(); loss && now >= loss->first) {
    on_loss_timeout(now);
  } else if (auto pto = pto_deadline(); pto && now >= pto->first) {
    pto_count_ = std::min(pto_count_ + 1, kMaxPtoBackoff);
    ++stats_.probes_fired;
    PacketSpaceState& s = space(pto->second);
    int requeued = 0;
    for (const auto& [number, packet] : s.sent.packets()) {
      if (!packet.ack_eliciting) continue;
      requeue_frames(pto->second, packet);
      if (++requeued == 2) break;
    }
    // Up to two packets had their frames queued again, so the probes can carry useful data. With
    // nothing to repeat, one probe is still granted.
    s.probes = requeued > 0 ? 2 : 1;
  }
  if (handshake_complete_ && settings_.keep_alive.count() > 0 &&
      now >= std::max(last_receive_, last_eliciting_sent_) + QuicDuration(settings_.keep_alive)) {
    ping_pending_ = true;
  }
}

}  // namespace kuvo_quic
