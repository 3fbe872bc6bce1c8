// The first byte picks the packet type; the rest is a decrypted payload. Every frame the
// reader hands out writes back to bytes that read as the same frame, in as many bytes
// as encoded_size says.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kuvo-quic/packet_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo_quic;
  if (size == 0) return 0;
  constexpr PacketType kTypes[] = {PacketType::Initial, PacketType::ZeroRtt, PacketType::Handshake,
                                   PacketType::OneRtt};
  PayloadReader reader({data + 1, size - 1}, kTypes[data[0] % 4]);
  std::vector<std::uint8_t> out;
  while (true) {
    auto frame = reader.next();
    if (!frame || !*frame) break;
    const Frame& f = (*frame)->frame;
    out.assign(encoded_size(f), 0);
    auto written = emit_frame(f, out);
    if (!written || *written != out.size()) std::abort();
    auto again = parse_frame(out);
    if (!again || !(again->frame == f) || again->length != out.size()) std::abort();
  }
  return 0;
}
