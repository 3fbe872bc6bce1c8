#pragma once
// What one UDP-over-TCP stream remembers between frames, and the frame going out.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/target_host.h"

namespace kuvo_transport {

enum class UotVersion : std::uint8_t { V1 = 1, V2 = 2 };

// The protocol spoken for a configured version number: 1 speaks version 1, every other
// number version 2.
inline UotVersion uot_version_of(std::uint32_t configured) {
  return configured == 1 ? UotVersion::V1 : UotVersion::V2;
}

// The pseudo-host the stream is opened to, on port kUotPort.
inline constexpr std::string_view kUotHostV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUotHostV2 = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::uint16_t kUotPort = 443;
inline std::string_view uot_host(UotVersion version) {
  return version == UotVersion::V1 ? kUotHostV1 : kUotHostV2;
}

// A frame's length field is two bytes.
inline constexpr std::size_t kUotMaxDatagram = 65535;

struct UotSession {
  // Version 2 keeps its request header pending until the first frame; a connected
  // session (version 2 with the connect flag) sends and receives frames without
  // addresses, every reply coming from `destination`.
  static UotSession open(UotVersion version, bool connect, kuvo_common::TargetHost destination,
                         std::uint16_t port);

  UotVersion version = UotVersion::V2;
  bool connected = false;
  kuvo_common::TargetHost destination{std::string()};
  std::uint16_t port = 0;
  std::vector<std::uint8_t> pending_header;
  std::vector<std::uint8_t> write_buffer;  // reused by every frame
};

// The bytes of one frame to `target` in session.write_buffer, the pending header in
// front of the first. A payload that no frame can carry fails and changes nothing.
kuvo_common::EngineResult<std::span<const std::uint8_t>> build_uot_frame(
    UotSession& session, const kuvo_common::TargetHost& target, std::uint16_t port,
    std::span<const std::uint8_t> payload);

}  // namespace kuvo_transport
