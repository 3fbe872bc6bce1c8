#pragma once
// Retransmission timeout per RFC 6298 from round-trip samples (Karn's rule is the
// caller's: never sample a retransmitted segment).
#include <chrono>
#include <optional>

#include "kuvo-tun/tcpip/time.h"

namespace kuvo_tun::tcpip {

using namespace std::chrono_literals;

// RFC 6298 §2.1: before any sample the timeout is 1 s.
inline constexpr Duration kInitialRto = 1s;
// RFC 6298 asks for 1 s; the peer sits behind a TUN device with sub-millisecond
// round trips, so a loss would stall a flow for far longer than it needs. 200 ms is
// the floor the Linux kernel uses for the same reason.
inline constexpr Duration kMinRto = 200ms;
// RFC 6298 §2.5: an upper bound of at least 60 s.
inline constexpr Duration kMaxRto = 60s;
// Clock granularity G of RFC 6298 §2.2 for a microsecond clock.
inline constexpr Duration kClockGranularity = 1ms;

class RttEstimator {
 public:
  void sample(Duration rtt);
  // The timeout before back-off: SRTT + max(G, 4·RTTVAR), clamped.
  Duration rto() const { return rto_; }
  std::optional<Duration> srtt() const { return srtt_; }
  Duration rttvar() const { return rttvar_; }

 private:
  std::optional<Duration> srtt_;
  Duration rttvar_{0};
  Duration rto_ = kInitialRto;
};

}  // namespace kuvo_tun::tcpip
