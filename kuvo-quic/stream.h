#pragma once
// One stream's state (RFC 9000 §2-§4): the send half with its buffer, credit and reset,
// the receive half with reassembly, window, final size and the peer's reset.
#include <cstdint>
#include <optional>

#include "kuvo-quic/flow_control.h"
#include "kuvo-quic/recv_buffer.h"
#include "kuvo-quic/send_buffer.h"

namespace kuvo_quic {

constexpr bool is_client_initiated(std::uint64_t id) { return (id & 1) == 0; }
constexpr bool is_bidirectional(std::uint64_t id) { return (id & 2) == 0; }
// The stream's position among the streams of its initiator and direction.
constexpr std::uint64_t stream_index(std::uint64_t id) { return id >> 2; }

struct Stream {
  std::uint64_t id = 0;
  bool can_send = false;
  bool can_receive = false;

  SendBuffer send;
  SendCredit credit;
  std::optional<std::uint64_t> reset_code;  // we reset our half
  bool reset_pending = false;               // RESET_STREAM to (re)send
  bool reset_acked = false;
  std::optional<std::uint64_t> stopped_by_peer;  // STOP_SENDING arrived

  RecvBuffer recv;
  ReceiveWindow window;
  bool max_data_pending = false;  // MAX_STREAM_DATA to (re)send
  std::optional<std::uint64_t> final_size;
  std::optional<std::uint64_t> reset_by_peer;
  std::optional<std::uint64_t> stop_code;  // we asked the peer to stop
  bool stop_pending = false;
  bool fin_read = false;
  bool discard = false;  // opened by the peer and taken by nobody: read and dropped

  bool send_done() const { return !can_send || send.all_acked() || reset_acked; }
  bool receive_done() const { return !can_receive || fin_read || reset_by_peer.has_value(); }
};

}  // namespace kuvo_quic
