#pragma once
// The kv1. envelope: a text sealed with SHA-256 and HMAC-SHA-256 under the two
// built-in envelope keys. Connection keys and the engine's configuration document
// travel in it; every program that seals or opens uses this one implementation
// (built once per TLS library).
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kuvo_common {

inline constexpr std::string_view kEnvelopePrefix = "kv1.";
inline constexpr std::string_view kEnvelopeCorruptText = "ключ повреждён";
inline constexpr std::size_t kEnvelopeNonceLen = 16;
inline constexpr std::size_t kEnvelopeTagLen = 16;

// The only failure of opening; it never says which check failed.
struct EnvelopeCorrupt {
  std::string_view text() const { return kEnvelopeCorruptText; }
  friend bool operator==(EnvelopeCorrupt, EnvelopeCorrupt) = default;
};

using Sha256Digest = std::array<std::uint8_t, 32>;
using ByteParts = std::initializer_list<std::span<const std::uint8_t>>;

// SHA-256 of the concatenation of `parts`.
Sha256Digest digest_parts(ByteParts parts);
// HMAC-SHA-256 under the envelope MAC key over the concatenation of `parts`.
Sha256Digest mac_parts(ByteParts parts);
// XORs `buffer` with the keystream of `nonce`; the same call encrypts and decrypts.
void apply_keystream(std::span<const std::uint8_t, kEnvelopeNonceLen> nonce, std::span<std::uint8_t> buffer);

// Opens an envelope text that begins with "kv1.".
std::expected<std::string, EnvelopeCorrupt> open_envelope(std::string_view text);
// Seals `plaintext`. The empty text and a text that is already an envelope come back
// unchanged. Deterministic: the nonce is derived from the text.
std::string seal_envelope(std::string_view plaintext);

}  // namespace kuvo_common
