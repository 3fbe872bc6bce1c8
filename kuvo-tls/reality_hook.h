#pragma once
// The session-id hook. This BoringSSL has none, so the program defines and exports its
// own RAND_bytes, forwarding to the library's. While armed (only inside the first
// handshake step of a REALITY connection, on one thread, with no await in between), the
// first 32-byte draw is taken as the client random and the second, the legacy session
// id, is sealed. The first flight is then checked to carry exactly those two values.
#include <openssl/base.h>

#include <array>
#include <cstdint>
#include <span>

namespace kuvo_tls {

struct RealityDraws {
  SSL* ssl = nullptr;
  int seen = 0;  // 32-byte draws taken so far
  std::array<std::uint8_t, 32> client_random{};
  std::array<std::uint8_t, 32> session_id{};
};

// Arms the hook on this thread for the life of the guard.
class RealityArm {
 public:
  explicit RealityArm(RealityDraws* draws);
  ~RealityArm();
  RealityArm(const RealityArm&) = delete;
  RealityArm& operator=(const RealityArm&) = delete;
};

// True when `first_flight` (the TLS records the first handshake step wrote) is a
// ClientHello with the drawn client random and the sealed session id.
bool first_flight_sealed(std::span<const std::uint8_t> first_flight, const RealityDraws& draws);

// Test seam: with this on, arming does nothing (as if the hook were missing).
void disarm_reality_hook_for_tests(bool disarmed);

}  // namespace kuvo_tls
