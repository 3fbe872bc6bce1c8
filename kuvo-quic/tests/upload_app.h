#pragma once
// A client application for the simulator: one stream opened after the handshake and
// written for as long as the run lasts, so the sender is never short of data and the
// congestion controller alone sets the pace.
#include <cstdint>
#include <optional>
#include <vector>

#include "kuvo-quic/connection.h"

namespace kuvo_quic_test {

struct Upload {
  void operator()(kuvo_quic::Connection& c, kuvo_quic::QuicTime) {
    if (!c.handshake_complete() || c.close_reason()) return;
    if (!id) {
      auto opened = c.open_bi();
      if (!opened) return;
      id = *opened;
    }
    while (true) {
      auto n = c.write(*id, chunk);
      if (!n || *n == 0) return;
    }
  }
  std::optional<std::uint64_t> id;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(64 * 1024, 0x5a);
};

}  // namespace kuvo_quic_test
