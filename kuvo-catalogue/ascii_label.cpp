/*
 * Converts domain names to ASCII form label by label, and turns single labels back into Unicode
 * for display. ascii_domain pulls labels through next_ascii_label, which advances the caller's
 * DomainLabels cursor and sends non-ASCII labels through lower-casing, UTF-8 decoding and
 * punycode_encode. punycode_decode mirrors the encoder: both start from the same constants and
 * must call adapt with matching deltas and counts, or their digit thresholds drift apart and the
 * text no longer reads back.
 */
#include "kuvo-catalogue/ascii_label.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvo_catalogue {

namespace {

// The Punycode parameters of RFC 3492, section 5.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kAcePrefix = "xn--";

std::optional<std::uint32_t> decode_digit(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

// Needs d below 36: 25 gives 'z' and 26 gives '0'. Letters come out in lower case only.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Computes the bias for the next number from the size of the last one. With delta 1000, 5 points
// and not the first time: 500 + 100 = 600, above 455, so it becomes 17 with k = 36, and the result
// is 36 + 612 / 55 = 47. Callers pass a count of at least 1, so the division is defined.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const auto ch = kuvo_common::decode_utf8_at(text);
    if (!ch) return std::nullopt;
    out.push_back(ch->code_point);
    text.remove_prefix(ch->length);
  }
  return out;
}

std::expected<std::string, AsciiLabelError> ascii_label(std::string_view label) {
  // Only labels that need encoding are lower-cased: "Example" stays as it is, while "Bücher"
  // becomes "xn--bcher-kva".
  if (is_ascii(label)) return std::string(label);
  const auto code_points = decode_utf8(kuvo_common::to_lower_unicode(label));
  if (!code_points) return std::unexpected(AsciiLabelError::invalid_utf8);
  auto encoded = punycode_encode(*code_points);
  if (!encoded) return std::unexpected(AsciiLabelError::overflow);
  return std::string(kAcePrefix) + *encoded;
}

}  // namespace

std::optional<std::string_view> DomainLabels::next() {
  if (done_) return std::nullopt;
  const auto dot = rest_.find('.');
  if (dot == std::string_view::npos) {
    // The flag tells a final empty label from the end: "a." gives "a", then an empty label, then
    // nothing.
    done_ = true;
    return rest_;
  }
  const auto label = rest_.substr(0, dot);
  rest_.remove_prefix(dot + 1);
  return label;
}

std::optional<std::expected<std::string, AsciiLabelError>> next_ascii_label(DomainLabels& labels) {
  const auto label = labels.next();
  if (!label) return std::nullopt;
  return ascii_label(*label);
}

std::optional<std::string> ascii_domain(std::string_view domain) {
  DomainLabels labels(domain);
  std::string out;
  bool first = true;
  while (auto label = next_ascii_label(labels)) {
    if (!*label) return std::nullopt;
    // Testing out for emptiness would lose the dot after a leading empty label, as in ".a".
    if (!first) out.push_back('.');
    out += **label;
    first = false;
  }
  return out;
}

// RFC 3492 section 6.3, with its overflow checks against a 32-bit maxint.
std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string out;
  for (const char32_t c : input) {
    if (c < kInitialN) out.push_back(static_cast<char>(c));
  }
  // Counted before the delimiter is added, so it holds code points only.
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (input.size() > kMaxInt) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(input.size());
  if (basic > 0) out.push_back(kDelimiter);

  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  std::uint32_t handled = basic;
  while (handled < length) {
    // Finds the smallest code point not yet handled; code points are encoded in rising order, not
    // in text order.
    std::uint32_t m = kMaxInt;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Checked by division before the multiplication below, which could otherwise wrap.
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      // Each smaller code point is already placed, so it counts as one insertion position passed;
      // a wrap to zero means overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      // Writes delta as variable-length digits. For "ü" alone delta is 0xFC - 0x80 = 124: digit 19
      // leaves 3, digit 3 leaves 0, and the closing 0 gives "tda".
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out.push_back(encode_digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encode_digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    if (delta == kMaxInt) return std::nullopt;
    ++delta;
    ++n;
  }
  return out;
}

// RFC 3492 section 6.2, with its overflow checks against a 32-bit maxint.
std::optional<std::u32string> punycode_decode(std::string_view text) {
  std::u32string out;
  // The last '-' is the separator, because the basic part may contain hyphens while encoded digits
  // never do.
  const auto delimiter = text.rfind(kDelimiter);
  std::string_view encoded = text;
  if (delimiter != std::string_view::npos) {
    const auto basic = text.substr(0, delimiter);
    if (!is_ascii(basic)) return std::nullopt;
    out.assign(basic.begin(), basic.end());
    encoded = text.substr(delimiter + 1);
  }
  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  std::size_t in = 0;
  while (in < encoded.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return std::nullopt;
      const auto digit = decode_digit(encoded[in++]);
      if (!digit) return std::nullopt;
      if (*digit > (kMaxInt - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      // A digit below the threshold ends the number.
      if (*digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    // i counts positions across whole passes of the text: the quotient advances n, the remainder
    // is the insertion index. For "tda", i = 19 + 3 * 35 = 124 and count = 1, so n becomes 0xFC at
    // index 0.
    if (i / count > kMaxInt - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // Steps past the inserted code point, so the next number counts from the position after it.
    ++i;
  }
  return out;
}

std::string decode_display_label(std::string_view label) {
  // The prefix match is case-sensitive, so a label starting with "XN--" comes back unchanged.
  if (!label.starts_with(kAcePrefix)) return std::string(label);
  const auto decoded = punycode_decode(label.substr(kAcePrefix.size()));
  if (!decoded) return std::string(label);
  std::string out;
  for (const char32_t c : *decoded) kuvo_common::append_utf8(out, c);
  return out;
}

}  // namespace kuvo_catalogue
