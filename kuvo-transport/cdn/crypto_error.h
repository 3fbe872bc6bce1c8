#pragma once
// BoringSSL's text for the failure it just reported on this thread, for error texts.
#include <string>

namespace kuvo_transport::cdn {

// The oldest queued error's text (the queue is cleared), or a plain word when none.
std::string crypto_error_text();

}  // namespace kuvo_transport::cdn
