// The translation functions over texts from outside: locale values from the
// environment and keys that the service names in its replies and events. Each must
// answer without fault; lines_for_key always gives at least one row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"
#include "src/i18n/support_hours.h"

using namespace kuvo::i18n;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  const auto index = static_cast<LanguageIndex>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  (void)language_of_locale(text.c_str(), nullptr, nullptr);
  (void)language_index(text);
  (void)translate(index, text);
  const auto rows = lines_for_key(index, text);
  if (rows.empty()) __builtin_trap();
  std::int64_t seconds = 0;
  for (std::size_t i = 0; i < 8 && i < text.size(); ++i) {
    seconds = seconds << 8 | static_cast<std::uint8_t>(text[i]);
  }
  (void)support_hours_text(index, seconds, seconds / 7);
  return 0;
}
