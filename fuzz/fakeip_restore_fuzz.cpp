// The fake-address store file: restore any text, then use the store.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kuvo-net/dns/fakeip/fakeip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kuvo_net::FakeIpStore store(kuvo_net::FakePool{0x0A000000, 1024}, std::nullopt);
  store.restore_fakeip_text(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)store.allocate_fake_ip("fuzz.example");
  (void)store.lookup_fake_ip(kuvo_common::IpAddr::v4(10, 0, 0, 7));
  return 0;
}
