#include "kuvo-common/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "kuvo-common/unicode.h"

namespace kuvo_common {

namespace {

struct LowerRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "kuvo-common/unicode_lower_table.inc"
};

constexpr char32_t kDottedCapitalI = 0x130;

}  // namespace

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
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

}  // namespace kuvo_common
