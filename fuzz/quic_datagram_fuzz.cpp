// The first byte picks the reader's context; the rest is a received datagram. Packets
// come out in order, inside the datagram and without overlap, every byte is either in
// a packet or counted as dropped, and each packet's bytes after its header go through
// the frame reader as if they were its plaintext.
#include <cstdint>
#include <cstdlib>

#include "fuzz/quic_fuzz_context.h"
#include "kuvo-quic/coalesced_datagram.h"
#include "kuvo-quic/packet_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo_quic;
  if (size == 0) return 0;
  const HeaderContext context = quic_fuzz_context(data[0]);
  const std::span<const std::uint8_t> datagram(data + 1, size - 1);
  DatagramReader reader(datagram, context);
  std::size_t handed_out = 0;
  std::size_t end = 0;
  while (auto packet = reader.next()) {
    if (packet->offset < end || packet->length == 0 || packet->offset + packet->length > datagram.size()) {
      std::abort();
    }
    end = packet->offset + packet->length;
    handed_out += packet->length;
    if (const auto* numbered = std::get_if<NumberedPacket>(&packet->header)) {
      const auto bytes = datagram.subspan(packet->offset, packet->length);
      PayloadReader frames(bytes.subspan(numbered->packet_number_offset), numbered->type);
      while (true) {
        auto frame = frames.next();
        if (!frame || !*frame) break;
      }
    }
  }
  if (handed_out + reader.dropped_bytes() != datagram.size()) std::abort();
  return 0;
}
