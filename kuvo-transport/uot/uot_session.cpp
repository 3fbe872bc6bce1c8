/*
 * Sets up what a stream remembers and builds outgoing frames in one reused buffer. The version 2
 * header is encoded on opening and travels in front of the first frame built.
 */
#include "kuvo-transport/uot/uot_session.h"

#include "kuvo-transport/uot/uot_address.h"
#include "kuvo-transport/uot/uot_texts.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::TargetHost;

namespace {
// Enough for most datagrams with their header; larger ones grow it once.
constexpr std::size_t kWriteBufferCapacity = 2048;
}  // namespace

UotSession UotSession::open(UotVersion version, bool connect, TargetHost destination, std::uint16_t port) {
  UotSession session;
  session.version = version;
  // Version 1 has no connected mode, so the flag is ignored there and its frames keep their
  // addresses.
  session.connected = version == UotVersion::V2 && connect;
  session.destination = std::move(destination);
  session.port = port;
  if (version == UotVersion::V2) {
    session.pending_header.push_back(connect ? 1 : 0);
    write_socks_addr(session.pending_header, session.destination, port, true);
  }
  session.write_buffer.reserve(kWriteBufferCapacity);
  return session;
}

kuvo_common::EngineResult<std::span<const std::uint8_t>> build_uot_frame(
    UotSession& session, const TargetHost& target, std::uint16_t port,
    std::span<const std::uint8_t> payload) {
  // Must precede the changes below, so a refused payload leaves the header pending.
  if (payload.size() > kUotMaxDatagram) {
    return std::unexpected(EngineError::protocol(std::string(kUotDatagramTooLarge)));
  }
  auto& out = session.write_buffer;
  // Keeps the capacity, but overwrites the previous frame: a returned span is valid only until the
  // next call.
  out.clear();
  if (!session.pending_header.empty()) {
    out.insert(out.end(), session.pending_header.begin(), session.pending_header.end());
    // Emptiness marks the header as used, from building on rather than from writing.
    session.pending_header.clear();
    session.pending_header.shrink_to_fit();
  }
  if (!session.connected) write_socks_addr(out, target, port, false);
  // High byte first: 300 bytes become 1, 44.
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return std::span<const std::uint8_t>(out);
}

}  // namespace kuvo_transport
