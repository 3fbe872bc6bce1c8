#pragma once
// The command line of quic-test-peer:
//   quic-test-peer --listen ADDR:PORT --cert F --key F [--app echo|sink|source]
//     [--source-bytes N] [--max-streams-bidi N] [--max-streams-uni N] [--stream-window N]
//     [--connection-window N] [--idle-timeout MS] [--close-after MS] [--close-code N]
//     [--close-reason TEXT] [--reset-after MS] [--uni-streams N] [--uni-bytes N] [--wrong-original-dcid 0|1]
//     [--key-update-every N] [--retry once|twice|bad-tag-first|empty-token-first|no-retry-source|
//     wrong-retry-source] [--versions 0xV[,0xV…]] [--tickets KEYFILE] [--log FILE]
// ADDR is an IPv4 address or a bracketed IPv6 one.
#include <expected>
#include <span>
#include <string>

#include "tests/quic_peer/peer_error.h"
#include "tests/quic_peer/peer_options.h"

namespace quic_peer {

struct PeerArgs {
  std::string listen_host;
  std::string listen_port;
  std::string cert_file;
  std::string key_file;
  std::string log_file;
  PeerOptions options;
};

std::expected<PeerArgs, PeerError> parse_peer_args(std::span<const std::string> args);

}  // namespace quic_peer
