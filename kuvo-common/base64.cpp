/*
 * Converts bytes to Base64 text and back. Encoding turns three bytes at a time into four 6-bit
 * characters and then handles a rest of one or two bytes; decoding feeds characters through sextet
 * into a small bit buffer and emits a byte whenever eight bits are there. The strictness setting
 * decides what happens to padding, line ends and leftover bits.
 */
#include "kuvo-common/base64.h"

namespace kuvo_common {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value of a character, or -1 for one outside the alphabet. An alphabet value
// other than Standard and UrlSafe accepts both pairs of special characters.
int sextet(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool standard = alphabet != Base64Alphabet::UrlSafe;
  const bool url_safe = alphabet != Base64Alphabet::Standard;
  if ((standard && c == '+') || (url_safe && c == '-')) return 62;
  if ((standard && c == '/') || (url_safe && c == '_')) return 63;
  return -1;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
  const bool padded = padding == Base64Padding::Padded;
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    text += chars[v >> 18];
    text += chars[(v >> 12) & 63];
    text += chars[(v >> 6) & 63];
    text += chars[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte 0x4D gives the values 19 and 16, so
    // "TQ", and with padding "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    text += chars[v >> 18];
    text += chars[(v >> 12) & 63];
    if (rest == 2) {
      text += chars[(v >> 6) & 63];
    } else if (padded) {
      text += '=';
    }
    if (padded) text += '=';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Strictness strictness) {
  const bool lenient = strictness == Base64Strictness::Lenient;
  const bool strict = strictness == Base64Strictness::Strict;
  // One character beyond the groups of four carries six bits, too few for a byte.
  if (strict && text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = sextet(c, alphabet);
    if (v < 0) {
      if (lenient && (c == '=' || c == '\r' || c == '\n')) continue;
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
      // Keeps only the bits not yet emitted, at most four here, so the buffer cannot overflow and
      // the strict check after the loop sees just the leftover: "TQ" leaves four zero bits, while
      // "TR" leaves the value 1 and is refused.
      bits &= (1u << count) - 1;
    }
  }
  if (strict && bits != 0) return std::nullopt;  // set bits beyond the last byte
  return bytes;
}

std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text,
                                                                Base64Alphabet alphabet) {
  return decode_base64(text, alphabet, Base64Strictness::Strict);
}

}  // namespace kuvo_common
