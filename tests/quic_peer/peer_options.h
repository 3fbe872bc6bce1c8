#pragma once
// What the test peer does and what it allows: its application and its switches.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/quic_peer/retry_gate.h"

namespace quic_peer {

enum class PeerApp : std::uint8_t {
  Echo,    // every byte of a client stream comes back on it, the end too
  Sink,    // reads and counts
  Source,  // answers each client stream with `source_bytes` bytes and the end
};

struct PeerOptions {
  PeerApp app = PeerApp::Echo;
  std::uint64_t source_bytes = 0;
  // Limits and windows the peer advertises.
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 3;
  std::uint64_t stream_window = 1024 * 1024;
  std::uint64_t connection_window = 16 * 1024 * 1024;
  std::chrono::milliseconds idle_timeout{30000};
  // Closes with this application code and reason this long after the handshake.
  std::optional<std::chrono::milliseconds> close_after;
  std::uint64_t close_code = 0;
  std::string close_reason;
  // This long after the handshake the peer forgets the connection and answers every
  // packet with a stateless reset.
  std::optional<std::chrono::milliseconds> reset_after;
  // Unidirectional streams the peer opens after the handshake, each with `uni_bytes`
  // bytes (the first a zero, as an HTTP/3 control stream's type) and no end.
  std::uint32_t uni_streams = 0;
  std::uint64_t uni_bytes = 1;
  // Sends an original_destination_connection_id that is not the client's (the client
  // must refuse it with TRANSPORT_PARAMETER_ERROR).
  bool wrong_original_dcid = false;
  // The max_datagram_frame_size the peer offers (0: none); it echoes every datagram.
  std::uint64_t datagrams = 0;
  // The versions the peer speaks, listed in its Version Negotiation to an Initial of any
  // other; empty: whatever ngtcp2 speaks.
  std::vector<std::uint32_t> versions;
  // A file with the 64-byte key that seals early-data-capable session tickets; empty:
  // no tickets.
  std::string tickets_file;
  // Answers the client's first Initial with a Retry, as the mode says.
  RetryMode retry = RetryMode::Off;
  // Starts a key update after every this many packets it sends once the handshake is
  // confirmed (a refused start is tried again at the next packet); zero: never.
  std::uint64_t key_update_every = 0;
  // Seeds the peer's connection ids, tokens and source bytes.
  std::uint64_t seed = 7;
};

}  // namespace quic_peer
