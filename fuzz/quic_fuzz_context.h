#pragma once
// The QUIC fuzz targets spend their input's first byte on the reader's context: our
// connection-id length (0 to 20) and whether the peer may clear the fixed bit.
#include <cstdint>

#include "kuvo-quic/packet_header.h"

inline kuvo_quic::HeaderContext quic_fuzz_context(std::uint8_t selector) {
  return {static_cast<std::size_t>(selector % (kuvo_quic::kMaxConnectionIdLength + 1)),
          (selector & 0x80) != 0};
}
