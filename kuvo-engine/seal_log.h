#pragma once
// The sealed support log: the client pipes a plain log through `kuvoengine
// --seal-log` and sends what comes out, which only the support server can open.
// Record: "KUVOLOG1", the ephemeral P-256 point (65), the nonce (12), the AES-256-GCM
// ciphertext of a gzip stream of the input, the tag (16).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kuvoengine {

inline constexpr std::string_view kSealMagic = "KUVOLOG1";
inline constexpr std::size_t kSealPointSize = 65;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealKeySize = 32;
inline constexpr int kSealGzipLevel = 6;

using Bytes = std::vector<std::uint8_t>;

// The whole input as one gzip member: a fixed header (no name, time 0, OS 255), raw
// deflate at level 6, CRC-32 and length. Fails with the codec's text.
std::expected<Bytes, std::string> gzip_log(std::span<const std::uint8_t> input);

// HKDF-SHA256 with the ephemeral point as salt, the shared secret as input key
// material and `label` as info. Fails with the crypto library's text.
std::expected<std::array<std::uint8_t, kSealKeySize>, std::string> derive_log_key(
    std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> ephemeral_point,
    std::string_view label);

// Seals `input` to the server key given as hex text. Fails with the message that
// follows "журнал не запечатан: ".
std::expected<Bytes, std::string> seal_log(std::span<const std::uint8_t> input,
                                           std::string_view server_key_hex, std::string_view label);

// The mode over descriptors: reads `in_fd` to its end, writes the record to `out_fd`
// or one failure line to `err_fd`. Returns the exit code.
int seal_log_mode(std::string_view server_key_hex, std::string_view label, int in_fd, int out_fd, int err_fd);

// `kuvoengine --seal-log`: standard input to standard output with the built-in key.
int seal_support_log();

}  // namespace kuvoengine
