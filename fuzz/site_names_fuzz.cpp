// The texts a user's site and application entries go through in the catalogue
// library: service lookup, the ASCII form of domains, helper-entry and own-program
// recognition; and the catalogue reader, whose document the client may one day take
// from elsewhere.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kuvo-catalogue/ascii_label.h"
#include "kuvo-catalogue/catalogue.h"
#include "kuvo-catalogue/helper_entry.h"
#include "kuvo-catalogue/own_binary.h"

using namespace kuvo_catalogue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)find_service(text);
  if (const auto ascii = ascii_domain(text)) {
    for (const char c : *ascii) {
      if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();  // the ASCII form must be ASCII
    }
  }
  (void)is_helper_entry_name(text);
  (void)is_own_binary_in("/opt/kuvo", text);
  (void)parse_catalogue(text);
  return 0;
}
