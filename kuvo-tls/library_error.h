#pragma once
// The TLS library's error text for the failure just reported on this thread.
#include <string>

namespace kuvo_tls {

// The oldest queued error's text (and the queue cleared), or a plain word when none.
std::string library_error();

}  // namespace kuvo_tls
