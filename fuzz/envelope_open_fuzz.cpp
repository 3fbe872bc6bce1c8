// Opening must never crash on any text; whatever opens must survive sealing again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kuvo-common/envelope/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto opened = kuvo_common::open_envelope(text);
  if (opened && !opened->empty() && !opened->starts_with(kuvo_common::kEnvelopePrefix)) {
    const auto again = kuvo_common::open_envelope(kuvo_common::seal_envelope(*opened));
    if (!again || *again != *opened) std::abort();
  }
  return 0;
}
