/*
 * Makes a Library error from the text of kuvo_common::library_error() and renders errors as
 * strings; only the Transport kind adds its code and optional frame type.
 */
#include "kuvo-quic/tls_error.h"

#include <fmt/format.h>

#include "kuvo-common/crypto/library_error.h"

namespace kuvo_quic {

QuicTlsError QuicTlsError::library() {
  return {QuicTlsErrorKind::Library, kuvo_common::library_error(), 0, {}};
}

std::string QuicTlsError::text() const {
  if (kind != QuicTlsErrorKind::Transport) return message;
  std::string out = fmt::format("{}", code);
  if (frame_type) out += fmt::format(" in {}", *frame_type);
  if (!message.empty()) out += fmt::format(": {}", message);
  return out;
}

}  // namespace kuvo_quic
