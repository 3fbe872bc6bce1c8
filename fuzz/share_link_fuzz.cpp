// Any connection key either fails with a text or becomes a "proxy" outbound that can be
// written as JSON (dump throws on text that is not UTF-8). A key sealed whole reads
// exactly like the key itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/src/links/share_link.h"
#include "kuvo-common/envelope/envelope.h"
#include "kuvo-common/unicode.h"

namespace {

std::string outcome(std::string_view link) {
  const auto parsed = kuvocore::parse_share_link(link);
  if (!parsed) return "error: " + parsed.error().text;
  if (parsed->value("tag", "") != "proxy") std::abort();
  return parsed->dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = outcome(text);
  const auto trimmed = kuvo_common::trim_unicode_space(text);
  if (!trimmed.empty() && !trimmed.starts_with(kuvo_common::kEnvelopePrefix) &&
      kuvo_common::is_valid_utf8(text)) {
    if (outcome(kuvo_common::seal_envelope(text)) != plain) std::abort();
  }
  return 0;
}
