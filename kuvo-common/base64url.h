#pragma once
// base64url (RFC 4648 section 5: A-Z a-z 0-9 - _) without padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo_common {

// Each 3 bytes become 4 characters; a final group of 1 or 2 bytes becomes 2 or 3
// characters; no '=' is written.
std::string encode_base64url(std::span<const std::uint8_t> bytes);

// Strict on the alphabet: any other character ('=', '+', '/', blanks included) gives
// nothing. Each character adds 6 bits, a byte is emitted whenever 8 bits are gathered,
// and bits left over at the end are dropped (a lone final character yields no byte).
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

}  // namespace kuvo_common
