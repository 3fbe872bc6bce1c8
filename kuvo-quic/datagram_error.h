#pragma once
// Why a datagram was refused: it never waits, so a refusal is all a sender hears.
#include <cstdint>
#include <string_view>

namespace kuvo_quic {

enum class DatagramErrorKind : std::uint8_t {
  ConnectionLost,  // the connection is closing or gone
  Unsupported,     // the peer offered no DATAGRAM frames (or the handshake is not done)
  TooLarge,        // larger than max_datagram_size()
};

struct DatagramError {
  DatagramErrorKind kind = DatagramErrorKind::ConnectionLost;
  bool operator==(const DatagramError&) const = default;
  std::string_view text() const {
    switch (kind) {
      case DatagramErrorKind::ConnectionLost: return "connection lost";
      case DatagramErrorKind::Unsupported: return "datagrams unsupported or disabled";
      case DatagramErrorKind::TooLarge: return "too large";
    }
    return "connection lost";
  }
};

}  // namespace kuvo_quic
