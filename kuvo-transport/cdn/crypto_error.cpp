#include "kuvo-transport/cdn/crypto_error.h"

#include <openssl/err.h>

#include <array>

namespace kuvo_transport::cdn {

// Kept here rather than taken from the TLS client: the record layer links BoringSSL
// alone, without the TLS client and its runtime.
std::string crypto_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace kuvo_transport::cdn
