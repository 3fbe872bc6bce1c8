/*
 * Decodes UTF-8 one sequence at a time and builds trimming, splitting and validation on that
 * single decoder. Trimming and splitting return views into the caller's text, so the results are
 * valid only while its storage lives. A malformed byte never counts as white space: it stops
 * trimming and makes validation fail.
 */
#include "kuvo-common/unicode.h"

namespace kuvo_common {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<DecodedChar> decode_utf8_at(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return DecodedChar{b0, 1};
  std::size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else
    return std::nullopt;
  if (text.size() < len) return std::nullopt;
  // Each continuation byte must have the form 10xxxxxx and adds six bits: E2 82 AC starts as 0x2,
  // becomes 0x82, then 0x20AC.
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: C0 80 decodes to 0, below the two-byte minimum 0x80, and is
  // refused.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return DecodedChar{cp, len};
}

namespace {
// Length of the valid UTF-8 sequence that ends exactly at the end of `text`, if any.
std::optional<DecodedChar> decode_utf8_last(std::string_view text) {
  // The length check is needed because the decoder ignores what follows its first sequence. With a
  // blank before a stray 0xFF, the two-byte tail decodes as the blank alone, which does not reach
  // the end.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    auto d = decode_utf8_at(text.substr(text.size() - len));
    if (d && d->length == len) return d;
  }
  return std::nullopt;
}
}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (true) {
    auto d = decode_utf8_at(text);
    if (!d || !is_unicode_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (true) {
    auto d = decode_utf8_last(text);
    if (!d || !is_unicode_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    const auto d = decode_utf8_at(text.substr(at));
    // A byte that does not decode advances the scan by one, so the loop moves on and decoding
    // resumes at the next byte.
    const std::size_t length = d ? d->length : 1;
    if (d && is_unicode_space(d->code_point)) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_utf8_at(text);
    if (!d) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

}  // namespace kuvo_common
