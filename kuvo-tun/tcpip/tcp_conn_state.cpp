/*
 * Renders a connection's state as one line of text for diagnostics, reading the fields without
 * changing them. Absent timers print as "-" and a missing round-trip mean as -1, so neither can be
 * mistaken for a measured zero.
 */
#include "kuvo-tun/tcpip/tcp_conn_state.h"

#include <fmt/format.h>

namespace kuvo_tun::tcpip {

std::string_view to_string(TcpState state) {
  switch (state) {
    case TcpState::Closed: return "Closed";
    case TcpState::Listen: return "Listen";
    case TcpState::SynReceived: return "SynReceived";
    case TcpState::Established: return "Established";
    case TcpState::FinWait1: return "FinWait1";
    case TcpState::FinWait2: return "FinWait2";
    case TcpState::Closing: return "Closing";
    case TcpState::TimeWait: return "TimeWait";
    case TcpState::CloseWait: return "CloseWait";
    case TcpState::LastAck: return "LastAck";
  }
  // Reached only by a value outside the enumerators; leaving out a default label lets compilers
  // warn when a new state has no case.
  return "?";
}

namespace {

std::string opt_instant(const std::optional<Instant>& t) {
  return t ? fmt::format("{}us", t->time_since_epoch().count()) : std::string("-");
}

}  // namespace

std::string TcpConnState::to_string() const {
  // Arguments match the placeholders by position, so two swapped fields of the same type still
  // compile and print under the wrong label. A parked FIN shows only as a suffix to the range
  // count, without its sequence number.
  return fmt::format(
      "{} {} <- {} | snd una={} nxt={} max={} wnd={} mss={} ws={} fin={} | rcv nxt={} adv={} ws={} ooo={}{} "
      "| cwnd={} ssthresh={} dup={} recovery={} rto={}us srtt={}us backoff={} | timers rto={} persist={} "
      "tw={} ack={} last_rx={}us | owed syn={} ack={} dup={} rst={} rtx={} probe={} ka={} | timeouts={} "
      "fast={}",
      tcpip::to_string(state), local.to_string(), remote.to_string(), snd_una, snd_nxt, snd_max, snd_wnd,
      snd_mss, snd_wscale, fin_queued, rcv_nxt, rcv_adv, rcv_wscale, ooo_count, ooo_fin ? " fin" : "",
      cc.cwnd(), cc.ssthresh(), cc.dup_acks(), cc.in_recovery(), rtt.rto().count(),
      rtt.srtt() ? rtt.srtt()->count() : -1, backoff, opt_instant(rto_at), opt_instant(persist_at),
      opt_instant(time_wait_at), opt_instant(ack_at), last_rx.time_since_epoch().count(), synack_owed,
      ack_owed, dup_acks_owed, rst_owed, retransmit_owed, probe_owed, keep_alive_owed, timeouts,
      fast_retransmits);
}

}  // namespace kuvo_tun::tcpip
