#pragma once
// Connection states of RFC 9293 §3.3.2 (SYN-SENT is absent: the stack only opens
// passively).
#include <cstdint>
#include <string_view>

namespace kuvo_tun::tcpip {

enum class TcpState : std::uint8_t {
  Closed,
  Listen,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  Closing,
  TimeWait,
  CloseWait,
  LastAck,
};

std::string_view to_string(TcpState state);

}  // namespace kuvo_tun::tcpip
