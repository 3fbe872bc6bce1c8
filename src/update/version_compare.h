#pragma once
// Release version texts against the client's own version: up to four numeric parts,
// split at '.', '-' and '_'; a missing or non-numeric part counts as 0.
#include <cstdint>
#include <string_view>

namespace kuvo_update {

// Piece n of the text; its leading ASCII digits as a number, 0 when there are none,
// when the piece is missing or when the number overflows 64 bits.
std::uint64_t version_part(std::string_view text, unsigned n);

// True when `text` is newer than `own` in its first four parts.
bool is_newer_version(std::string_view text, std::string_view own);

}  // namespace kuvo_update
