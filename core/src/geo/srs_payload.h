#pragma once
// Whether downloaded bytes look like a rule-set file that the engine will read.
#include <string_view>

namespace kuvocore::geo {

// The header ("SRS", a flags byte without the reserved bits 0x7C) and a body within the
// engine's reader limits: an uncompressed file of at most kSrsMaxRawFile bytes, or a zlib
// stream that ends, yields at least one byte and at most kSrsMaxBody bytes. The stream is
// inflated in small steps into one scratch buffer, never held whole.
bool check_srs_payload(std::string_view bytes);

}  // namespace kuvocore::geo
