#pragma once
// The QUIC TLS provider's error: a TLS library failure (the error queue's text), an
// I/O-style failure with its own message, the QUIC implementation's connect error, or a
// QUIC transport error (code, optional frame type, reason).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kuvo_quic {

enum class QuicTlsErrorKind : std::uint8_t { Library, Io, Connect, Transport };

struct QuicTlsError {
  QuicTlsErrorKind kind;
  std::string message;  // queue text, message, connect text or transport reason
  std::uint64_t code = 0;
  std::optional<std::uint64_t> frame_type;

  // The TLS library's queued error (taken and cleared).
  static QuicTlsError library();
  static QuicTlsError io(std::string message) { return {QuicTlsErrorKind::Io, std::move(message), 0, {}}; }
  static QuicTlsError connect(std::string message) {
    return {QuicTlsErrorKind::Connect, std::move(message), 0, {}};
  }
  static QuicTlsError transport(std::uint64_t code, std::string reason) {
    return {QuicTlsErrorKind::Transport, std::move(reason), code, {}};
  }

  // The queue text, the message, the connect text, or "code[ in frame][: reason]".
  std::string text() const;

  bool operator==(const QuicTlsError&) const = default;
};

}  // namespace kuvo_quic
