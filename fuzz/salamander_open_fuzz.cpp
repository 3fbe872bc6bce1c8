// An obfuscated datagram as it arrives: any bytes decode or are refused as too short,
// without reading or writing past them; what decodes, sealed again with its own salt,
// gives back the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kuvo-transport/hysteria2/salamander.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo_transport::hysteria2;
  static const std::vector<std::uint8_t> kPassword{'c', 'r', 'y', ' ', 'm', 'e', ' ',
                                                   'a', ' ', 'r', 'i', 'v', 'e', 'r'};
  const std::span<const std::uint8_t> datagram(data, size);
  std::vector<std::uint8_t> packet(size);
  const auto opened = salamander_open(kPassword, datagram, packet);
  if (!opened) {
    if (size >= kSalamanderMinDatagram) std::abort();
    return 0;
  }
  if (*opened + kSalamanderSaltSize != size) std::abort();
  SalamanderSalt salt;
  std::copy_n(data, kSalamanderSaltSize, salt.begin());
  std::vector<std::uint8_t> again(size);
  salamander_seal(kPassword, salt, std::span(packet).first(*opened), again);
  if (!std::equal(again.begin(), again.end(), data)) std::abort();
  // In place, as the socket decodes, gives the same packet.
  std::vector<std::uint8_t> in_place(data, data + size);
  if (salamander_open(kPassword, in_place, in_place) != opened) std::abort();
  if (!std::equal(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(*opened), in_place.begin()))
    std::abort();
  return 0;
}
