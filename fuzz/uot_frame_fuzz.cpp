// UDP-over-TCP frames from the node, fed in pieces of the sizes the first byte picks:
// the reader never asks past its field, a finished datagram fits the buffer, and a
// frame read in one piece gives the same datagram as one read byte by byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "kuvo-transport/uot/uot_frame_reader.h"

namespace {

using kuvo_transport::UotDatagram;
using kuvo_transport::UotFrameReader;

struct Outcome {
  std::size_t used = 0;
  std::optional<UotDatagram> datagram;
  std::vector<std::uint8_t> payload;
};

Outcome read_one(bool connected, std::size_t buffer_size, const std::uint8_t* data, std::size_t size,
                 std::size_t piece) {
  std::vector<std::uint8_t> buffer(buffer_size);
  const kuvo_common::TargetHost destination(kuvo_common::IpAddr::v4(10, 0, 0, 1));
  UotFrameReader reader(connected, destination, 53, buffer);
  Outcome out;
  while (!reader.done()) {
    auto want = reader.want();
    if (want.empty()) std::abort();
    const std::size_t n = std::min({want.size(), piece, size - out.used});
    if (n == 0) {
      (void)reader.ended();
      return out;
    }
    std::memcpy(want.data(), data + out.used, n);
    out.used += n;
    if (!reader.advance(n)) return out;
  }
  out.datagram = reader.datagram();
  if (out.datagram->size > buffer.size()) std::abort();
  out.payload.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(out.datagram->size));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool connected = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::size_t buffer_size = data[1] * 8;
  data += 2;
  size -= 2;
  while (size > 0) {
    const Outcome whole = read_one(connected, buffer_size, data, size, size);
    const Outcome split = read_one(connected, buffer_size, data, size, piece);
    if (whole.used != split.used || whole.datagram.has_value() != split.datagram.has_value()) std::abort();
    if (!whole.datagram) return 0;
    if (!(whole.datagram->source == split.datagram->source) || whole.datagram->port != split.datagram->port ||
        whole.payload != split.payload)
      std::abort();
    data += whole.used;
    size -= whole.used;
  }
  return 0;
}
