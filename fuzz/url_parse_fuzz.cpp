// The share-link URL reader must never crash, and what it accepts must be text with a
// digits-only port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/links/url_parse.h"
#include "kuvo-common/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = kuvocore::parse_url(text);
  if (!url) {
    if (!url.error().text.starts_with("некорректная ссылка: ")) std::abort();
    return 0;
  }
  for (char c : url->port) {
    if (c < '0' || c > '9') std::abort();
  }
  const auto is_text = [](std::string_view s) { return kuvo_common::is_valid_utf8(s); };
  if (!is_text(url->host) || !is_text(url->username) || (url->password && !is_text(*url->password))) {
    std::abort();
  }
  for (const auto& [key, value] : url->query) {
    if (!is_text(key) || !is_text(value)) std::abort();
  }
  return 0;
}
