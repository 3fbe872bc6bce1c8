// Ending a connection (RFC 9000 §10): closing sends CONNECTION_CLOSE and answers what
// still arrives with it; draining after the peer's close sends nothing; both last three
// PTOs, and close_reason says why from the moment either starts.
#include "kuvo-quic/connection.h"

namespace kuvo_quic {
void Connection::close(QuicTime now, std::uint64_t code, std::string_view reason) {
  if (phase_ != Phase::Open) return;
  enter_closing(now, CloseReason{CloseKind::Application, false, code, 0, std::string(reason)}, true);
}

void Connection::close_with(QuicTime now, const TransportError& error) {
  if (phase_ != Phase::Open) return;
  enter_closing(now,
                CloseReason{CloseKind::Transport, false, static_cast<std::uint64_t>(error.code),
                            error.frame_type, std::string(error.reason)},
                true);
}

void Connection::enter_closing(QuicTime now, CloseReason reason, bool send_close) {
  close_text_ = reason.reason;
  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(close_text_.data()),
                                           close_text_.size());
  close_frame_ =
      ConnectionCloseFrame{reason.kind == CloseKind::Application, reason.code, reason.frame_type, text};
  close_reason_ = std::move(reason);
  phase_ = Phase::Closing;
  close_pending_ = send_close;
  close_deadline_ = now + kClosePtoCount * pto_base();
}

void Connection::enter_draining(QuicTime now, CloseReason reason) {
  close_reason_ = std::move(reason);
  phase_ = Phase::Draining;
  close_pending_ = false;
  close_deadline_ = now + kClosePtoCount * pto_base();
}

}  // namespace kuvo_quic
