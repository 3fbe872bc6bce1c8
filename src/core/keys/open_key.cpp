/*
 * Tests the trimmed text for the envelope prefix, so white space in front cannot make an envelope
 * pass as plain text.
 */
#include "src/core/keys/open_key.h"

#include "src/core/text/trim.h"

namespace kuvo_client {

std::expected<std::string, kuvo_common::EnvelopeCorrupt> open_connection_key(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!trimmed.starts_with(kuvo_common::kEnvelopePrefix)) return std::string(text);
  return kuvo_common::open_envelope(trimmed);
}

}  // namespace kuvo_client
