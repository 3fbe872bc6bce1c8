#pragma once
// What guards the engine's counters endpoint for one run: a bearer secret from the
// system's random source and a free loopback port.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace kuvocore {

inline constexpr std::uint16_t kPreferredControlPort = 9787;

// Fills the buffer from a secure random source; 0 or the errno of the failure.
using RandomSource = std::function<int(std::span<unsigned char>)>;

// The system's source (getrandom), retried when a signal interrupts it.
int system_random(std::span<unsigned char> out);

// 32 random bytes as 64 lower-case hexadecimal digits, or the errno of the source.
std::expected<std::string, int> counters_secret(const RandomSource& random = system_random);

// 9787 when a listener can be bound on 127.0.0.1 there, else a port the system picks
// on 127.0.0.1; 9787 when neither works. No listener stays open.
std::uint16_t choose_control_port();

}  // namespace kuvocore
