#pragma once
// Small Unicode helpers over UTF-8 text.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kuvo_common {

// True for the code points with the White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the UTF-8 sequence at the start of `text`: the code point and its length,
// or nothing when the bytes there are not valid UTF-8.
struct DecodedChar {
  char32_t code_point;
  std::size_t length;
};
std::optional<DecodedChar> decode_utf8_at(std::string_view text);

// `text` without the White_Space code points at both ends.
std::string_view trim_unicode_space(std::string_view text);

// The words of `text` between runs of White_Space code points; bytes that are not
// valid UTF-8 belong to words.
std::vector<std::string_view> split_unicode_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace kuvo_common
