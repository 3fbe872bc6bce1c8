#pragma once
// The crypto library's error text for the failure just reported on this thread (the
// engine's BoringSSL; the same source serves OpenSSL).
#include <string>

namespace kuvo_common {

// The oldest queued error's text (and the queue cleared), or a plain word when none.
std::string library_error();

}  // namespace kuvo_common
