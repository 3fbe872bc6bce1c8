// Any byte string either fails to decode as a server's transport parameters, or
// decodes to parameters that encode and decode again to the same values.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kuvo-quic/transport_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = kuvo_quic::decode_server_transport_parameters(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  std::vector<std::uint8_t> encoded;
  kuvo_quic::encode_transport_parameters(*decoded, encoded);
  auto again = kuvo_quic::decode_server_transport_parameters(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
