/*
 * Lower-cases UTF-8 through a table of code point runs and turns arbitrary bytes into valid UTF-8.
 * Both string functions walk the input with decode_utf8_at and append to a new string. They part
 * ways on malformed input: lower-casing copies such bytes through one at a time, while the lossy
 * conversion writes one U+FFFD for each invalid stretch.
 */
#include "kuvo-common/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "kuvo-common/unicode.h"

namespace kuvo_common {

namespace {

// A run covers first, first + stride and so on up to last, and each of these maps to itself plus
// delta. With a stride of 2, the code points in between have no mapping.
struct LowerRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};

// The runs must be sorted by first and must not overlap: the lookup is a binary search that
// examines a single run.
constexpr LowerRun kLowerRuns[] = {
#include "kuvo-common/unicode_lower_table.inc"
};

constexpr char32_t kDottedCapitalI = 0x130;

// The length of the invalid sequence at the start of `text` that one U+FFFD replaces:
// the longest start of a well-formed sequence ("maximal subpart"), at least one byte.
std::size_t invalid_length(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t want;
  // These bounds apply to the second byte only. They are narrowed where a full range would admit
  // overlong forms (E0, F0), surrogates (ED) or values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    want = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    want = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    want = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  // For E2 82 41 this stops at 2, so one U+FFFD replaces two bytes and the letter A survives. For
  // ED A0 it stops at 1.
  while (n < want && n < text.size()) {
    const auto b = static_cast<unsigned char>(text[n]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return n;
}

}  // namespace

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  // The sum is made in signed 64-bit arithmetic because delta may be negative.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + 32 : b0));
      text.remove_prefix(1);
      continue;
    }
    auto d = decode_utf8_at(text);
    if (!d) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    // The two bytes C4 B0 become three, 69 CC 87, so the result can outgrow the reserved size.
    if (d->code_point == kDottedCapitalI) {
      out.push_back('i');
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, lower_code_point(d->code_point));
    }
    text.remove_prefix(d->length);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto d = decode_utf8_at(bytes);
    if (d) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      append_utf8(out, 0xFFFD);
      bytes.remove_prefix(invalid_length(bytes));
    }
  }
  return out;
}

}  // namespace kuvo_common
