#pragma once
// Why a header or frame could not be written.
#include <cstdint>

namespace kuvo_quic {

enum class EmitError : std::uint8_t {
  NoRoom,     // the buffer is too small
  BadFields,  // the fields break the format (a caller's fault)
};

}  // namespace kuvo_quic
