/*
 * Takes one error from the library's queue and drops the rest, so leftovers are not reported for a
 * later failure.
 */
#include "kuvo-common/crypto/library_error.h"

#include <openssl/err.h>

#include <array>

namespace kuvo_common {

std::string library_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace kuvo_common
