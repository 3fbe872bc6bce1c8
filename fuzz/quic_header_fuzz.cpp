// The first byte picks the reader's context (our connection-id length, whether the
// fixed bit may be clear); the rest is a packet. A header that parses lies inside the
// input, and a numbered long header written again from its fields reads back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/quic_fuzz_context.h"
#include "kuvo-quic/packet_header.h"

namespace {

void check_rewrite(const kuvo_quic::NumberedPacket& packet, std::span<const std::uint8_t> bytes,
                   const kuvo_quic::HeaderContext& context) {
  using namespace kuvo_quic;
  // Header protection is not removed in this target, so the length comes from the first byte
  // exactly as it arrived.
  const std::size_t pn_length = packet_number_length_of(packet.first_byte);
  // A 1-RTT packet has no long header to write, and a packet number that runs past the packet's
  // end cannot be read.
  if (packet.type == PacketType::OneRtt || packet.packet_number_offset + pn_length > packet.packet_length)
    return;
  const std::uint64_t number = read_truncated_packet_number(bytes, packet.packet_number_offset, pn_length);
  LongHeader header{packet.type,  packet.version, packet.destination, packet.source,
                    packet.token, number,         pn_length};
  // The spare 16 bytes leave room for a rewritten header that is longer than the one read.
  std::vector<std::uint8_t> out(bytes.size() + 16);
  auto layout = emit_long_header(header, out);
  if (!layout) std::abort();
  // QUIC's Length field covers the packet number and the payload: with a packet length of 1200 and
  // the number at offset 30, this is 1170.
  const std::size_t following = packet.packet_length - packet.packet_number_offset;
  // 16383 is the largest value a two-byte QUIC varint holds; longer packets skip the round trip.
  if (following > 16383) return;
  if (!set_long_header_length(out, *layout, following)) std::abort();
  // The packet must end where its Length says. The input's payload is not copied, since only
  // header fields are compared.
  out.resize(layout->packet_number_offset + following);
  auto again = parse_packet_header(out, context);
  if (!again) std::abort();
  const auto& reread = std::get<NumberedPacket>(*again);
  // The remainder is compared instead of the offsets, because a rewritten header may differ in
  // size.
  if (reread.type != packet.type || reread.version != packet.version ||
      !(reread.destination == packet.destination) || !(reread.source == packet.source) ||
      !std::ranges::equal(reread.token, packet.token) ||
      reread.packet_length - reread.packet_number_offset != following) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo_quic;
  if (size == 0) return 0;
  const HeaderContext context = quic_fuzz_context(data[0]);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto parsed = parse_packet_header(bytes, context);
  if (!parsed) return 0;
  if (const auto* numbered = std::get_if<NumberedPacket>(&*parsed)) {
    // check_rewrite subtracts the offset from the length without a sign, so this order has to be
    // established first.
    if (numbered->packet_number_offset > numbered->packet_length || numbered->packet_length > bytes.size()) {
      std::abort();
    }
    check_rewrite(*numbered, bytes, context);
  } else if (const auto* retry = std::get_if<RetryPacket>(&*parsed)) {
    if (retry->token.empty() || retry->integrity_tag.size() != kRetryIntegrityTagLength) std::abort();
  } else {
    const auto& vn = std::get<VersionNegotiationPacket>(*parsed);
    if (vn.versions.empty() || vn.versions.size() % 4 != 0) std::abort();
  }
  return 0;
}
