#pragma once
// The service's side of the engine's counters endpoint: the tunnel's traffic totals and
// node delays measured by the engine outside the tunnel.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kuvocore {

// Where a run's endpoint listens on 127.0.0.1 and the secret it wants; copied out of the
// worker state before a request, so no lock is held while the request runs.
struct ControlClient {
  std::string secret;      // empty when no secret could be made; then nothing is asked
  std::uint16_t port = 0;  // 0 means the default port
};

struct Totals {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;

  friend bool operator==(const Totals&, const Totals&) = default;
};

inline constexpr std::uint16_t kDefaultControlPort = 9787;

// The reply of /connections: an object whose uploadTotal and downloadTotal are each 0
// when absent (other keys ignored), or the array [upload, download].
std::optional<Totals> parse_totals(std::string_view body);

// The reply of /ping: an array of signed 64-bit integers.
std::optional<std::vector<std::int64_t>> parse_delays(std::string_view body);

// The running instance's totals; nothing when the engine cannot be asked or answers
// with anything but a readable 200.
std::optional<Totals> engine_totals(const ControlClient& client);

// One delay per target in milliseconds (-1 where the node did not answer), in the order
// given; nothing when any part of the answer is missing or does not fit. Each target is
// sent up to its first "/" (the client's targets carry the TLS name after it, the engine
// takes host:port), and more than the engine's 64 targets per request go in groups.
std::optional<std::vector<std::int64_t>> engine_ping(const ControlClient& client,
                                                     std::span<const std::string> targets);

}  // namespace kuvocore
