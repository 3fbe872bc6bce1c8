#pragma once
// base64 (RFC 4648 sections 4 and 5): the standard and the url-safe alphabet, padded
// or not.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo_common {

enum class Base64Alphabet : std::uint8_t {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _
  Either,    // both at once: "+" and "-" are 62, "/" and "_" are 63
};

enum class Base64Strictness : std::uint8_t {
  // Only the alphabet's 64 characters, no "=", a length that is not 1 more than a
  // multiple of 4, and the unused low bits of the last character 0.
  Strict,
  // "=", CR and LF are skipped wherever they stand, any length is read, and bits left
  // over at the end are dropped. Other characters outside the alphabet still fail.
  Lenient,
  // Only the alphabet's 64 characters ("=" and blanks fail), any length is read, and
  // bits left over at the end are dropped (a lone final character yields no byte).
  AlphabetOnly,
};

enum class Base64Padding : std::uint8_t { Padded, Unpadded };

// Each 3 bytes become 4 characters; a final group of 1 or 2 bytes becomes 2 or 3
// characters, padded with "=" to 4 when asked. Either writes the standard alphabet.
std::string encode_base64(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Strictness strictness);

// decode_base64 with Base64Strictness::Strict.
std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text,
                                                                Base64Alphabet alphabet);

}  // namespace kuvo_common
