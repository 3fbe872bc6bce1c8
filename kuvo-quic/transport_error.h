#pragma once
// QUIC transport error codes (RFC 9000 §20.1) and the error a codec reports when the
// peer's bytes break a rule that closes the connection.
#include <cstdint>
#include <string_view>

namespace kuvo_quic {

enum class TransportErrorCode : std::uint64_t {
  NoError = 0x00,
  InternalError = 0x01,
  ConnectionRefused = 0x02,
  FlowControlError = 0x03,
  StreamLimitError = 0x04,
  StreamStateError = 0x05,
  FinalSizeError = 0x06,
  FrameEncodingError = 0x07,
  TransportParameterError = 0x08,
  ConnectionIdLimitError = 0x09,
  ProtocolViolation = 0x0a,
  InvalidToken = 0x0b,
  ApplicationError = 0x0c,
  CryptoBufferExceeded = 0x0d,
  KeyUpdateError = 0x0e,
  AeadLimitReached = 0x0f,
  NoViablePath = 0x10,
};

// What a CONNECTION_CLOSE of type 0x1c would carry: the code, the type of the frame
// that caused it, and a fixed reason for the log and the peer.
struct TransportError {
  TransportErrorCode code;
  std::uint64_t frame_type = 0;
  std::string_view reason;

  bool operator==(const TransportError&) const = default;
};

}  // namespace kuvo_quic
