/*
 * Turns an H2Error into the I/O error that flows see: transport failures pass through, misuse
 * keeps its text, and the remaining kinds are mapped by their HTTP/2 code alone.
 */
#include "kuvo-transport/h2/h2_error.h"

#include <nghttp2/nghttp2.h>

namespace kuvo_transport {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

IoError h2_error_to_io(const H2Error& error) {
  switch (error.kind) {
    case H2Error::Kind::Io: return error.io;
    case H2Error::Kind::User: return IoError::with_text(IoErrorKind::Other, "HTTP/2: " + error.text);
    case H2Error::Kind::Reset:
    case H2Error::Kind::GoAway:
    case H2Error::Kind::Code: break;
  }
  if (error.code == kH2NoError || error.code == kH2Cancel) {
    return IoError::with_text(IoErrorKind::ConnectionAborted, "HTTP/2: поток закрыт");
  }
  if (error.code == kH2RefusedStream) {
    return IoError::with_text(IoErrorKind::ConnectionRefused, "HTTP/2: поток отвергнут");
  }
  // Other codes show under nghttp2's name for them: 0x1 gives "HTTP/2: PROTOCOL_ERROR".
  return IoError::with_text(IoErrorKind::Other, std::string("HTTP/2: ") + nghttp2_http2_strerror(error.code));
}

std::string h2_error_text(const H2Error& error) { return h2_error_to_io(error).text(); }

}  // namespace kuvo_transport
