#include "kuvo-tls/reality_hook.h"

#include <dlfcn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>

#include "kuvo-tls/reality_state.h"

namespace kuvo_tls {
namespace {

using RandBytes = int (*)(std::uint8_t*, std::size_t);

thread_local RealityDraws* t_armed = nullptr;
std::atomic<bool> g_disarmed{false};

RandBytes library_rand_bytes() {
  static const auto real = reinterpret_cast<RandBytes>(::dlsym(RTLD_NEXT, "RAND_bytes"));
  return real;
}

// TLS record and handshake framing of a ClientHello up to the session id.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kHandshakeHeader = 4;
constexpr std::size_t kLegacyVersion = 2;
constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;

void on_draw(std::uint8_t* buffer, std::size_t length) {
  RealityDraws* draws = t_armed;
  if (draws == nullptr || length != kClientRandomBytes) return;
  if (draws->seen == 0) {
    std::copy_n(buffer, length, draws->client_random.begin());
    draws->seen = 1;
    return;
  }
  // The second draw is the session id; disarm first, the seal draws its own bytes.
  t_armed = nullptr;
  draws->seen = 2;
  seal_reality_session_id(draws->ssl, buffer, length, draws->client_random.data());
  std::copy_n(buffer, length, draws->session_id.begin());
}

}  // namespace

RealityArm::RealityArm(RealityDraws* draws) {
  if (!g_disarmed.load(std::memory_order_relaxed)) t_armed = draws;
}

RealityArm::~RealityArm() { t_armed = nullptr; }

bool first_flight_sealed(std::span<const std::uint8_t> flight, const RealityDraws& draws) {
  if (draws.seen != 2) return false;
  constexpr std::size_t kRandomAt = kRecordHeader + kHandshakeHeader + kLegacyVersion;
  constexpr std::size_t kIdAt = kRandomAt + kClientRandomBytes + 1;
  if (flight.size() < kIdAt + kSessionIdBytes) return false;
  if (flight[0] != kHandshakeRecord || flight[kRecordHeader] != kClientHello) return false;
  if (flight[kIdAt - 1] != kSessionIdBytes) return false;
  return std::equal(draws.client_random.begin(), draws.client_random.end(), flight.begin() + kRandomAt) &&
         std::equal(draws.session_id.begin(), draws.session_id.end(), flight.begin() + kIdAt);
}

void disarm_reality_hook_for_tests(bool disarmed) { g_disarmed.store(disarmed, std::memory_order_relaxed); }

}  // namespace kuvo_tls

// Exported from every program that links this library (an interface link option), so
// that the TLS library's own calls land here.
extern "C" int RAND_bytes(std::uint8_t* buffer, std::size_t length) {
  const auto real = kuvo_tls::library_rand_bytes();
  if (real == nullptr) return 0;
  const int result = real(buffer, length);
  if (result == 1) kuvo_tls::on_draw(buffer, length);
  return result;
}
