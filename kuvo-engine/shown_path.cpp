#include "kuvo-engine/shown_path.h"

#include <fmt/format.h>

#include "kuvo-common/unicode.h"

namespace kuvoengine {

namespace {

bool is_refused(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'{'; }

}  // namespace

std::string shown_path(std::string_view path) {
  std::size_t count = 0;
  bool refused = false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto decoded = kuvo_common::decode_utf8_at(rest);
    // A byte that is not UTF-8 counts as one character and is never shown.
    if (!decoded) {
      refused = true;
      rest.remove_prefix(1);
    } else {
      refused = refused || is_refused(decoded->code_point);
      rest.remove_prefix(decoded->length);
    }
    ++count;
  }
  if (refused || count > kMaxShownPathChars) {
    return fmt::format("(это не путь: {} знаков, показывать не будем)", count);
  }
  return std::string(path);
}

}  // namespace kuvoengine
