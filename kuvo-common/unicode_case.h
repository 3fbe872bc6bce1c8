#pragma once
// Unicode lower-casing of UTF-8 text, for comparisons that must ignore letter case
// beyond ASCII (process paths and their patterns).
#include <string>
#include <string_view>

namespace kuvo_common {

// The lower-case form of one code point (simple mapping); the code point itself when
// it has none. U+0130 (capital I with dot) is the one letter whose full lower case
// is two code points; use to_lower_unicode for that.
char32_t lower_code_point(char32_t c);

// Every character replaced by its full Unicode lower case. Bytes that are not valid
// UTF-8 are kept as they are, so the result is deterministic for any input.
std::string to_lower_unicode(std::string_view text);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kuvo_common
