/*
 * Rewrites report text line by line so that hardware addresses, values after secret words and long
 * digit runs are masked. mask_report splits the text and hands each line to mask_report_line,
 * which tries two whole-line forms and, when neither fits, walks through the characters with scan.
 * The helpers share no state, and the two whole-line forms return nothing to pass the line on.
 */
#include "src/core/support/report_masking.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace kuvo_client {
namespace {

// Matched against the output of lower, so new entries must be in lower case, and Cyrillic ones
// limited to letters that lower converts.
constexpr std::array<std::string_view, 9> kSecretKeys = {"password", "passwd",  "пароль", "secret", "token",
                                                         "private",  "privkey", "uuid",   "duid"};
constexpr std::string_view kMaskedGroups = "xx xx xx xx xx xx ";
constexpr std::string_view kMaskedMac = "xx-xx-xx-xx-xx-xx";
// Six pairs of hex digits and five separators: 6 * 2 + 5 = 17.
constexpr std::size_t kMacLength = 17;
constexpr std::size_t kLongDigitRun = 12;
constexpr std::size_t kKeptDigits = 4;
constexpr std::size_t kGroupsTextLength = 18;  // the six groups and their five blanks, plus one

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII lower-casing plus the Cyrillic capitals of "ПАРОЛЬ" in UTF-8.
std::string lower(std::string_view line) {
  // The length in bytes must not change, because secret_key uses a position found in this copy to
  // cut the original line.
  std::string out(line);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      out[i] = static_cast<char>(std::tolower(c));
    } else if (c == 0xD0 && i + 1 < out.size()) {
      // The small letters lie in two UTF-8 blocks: "П" (D0 9F) becomes D0 BF by adding 0x20, while
      // "Р" (D0 A0) becomes D1 80, so its lead byte changes as well.
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x90 && next <= 0x9F)
        out[i + 1] = static_cast<char>(next + 0x20);  // А..П → а..п
      else if (next >= 0xA0 && next <= 0xAF) {        // Р..Я → р..я
        out[i] = static_cast<char>(0xD1);
        out[i + 1] = static_cast<char>(next - 0x20);
      }
      // Steps over the second byte, which has already been handled.
      ++i;
    }
  }
  return out;
}

// Keeps the line up to the end of its first run of three or more dots and masks the groups after
// it: "7...0a 1b 2c 3d 4e 5f" becomes "7..." followed by six "xx", each with a blank after it.
std::optional<std::string> dotted_groups(std::string_view line) {
  const auto dots = line.find("...");
  if (dots == std::string_view::npos) return std::nullopt;
  std::size_t end = dots;
  while (end < line.size() && line[end] == '.') ++end;
  const std::string_view rest = line.substr(end);
  // Split at single spaces into at most six pieces; exactly six two-digit hex groups.
  std::size_t start = 0;
  for (int piece = 0; piece < 6; ++piece) {
    const std::size_t space = piece == 5 ? std::string_view::npos : rest.find(' ', start);
    const std::string_view group =
        rest.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (group.size() != 2 || !is_hex(group[0]) || !is_hex(group[1])) return std::nullopt;
    if (space == std::string_view::npos && piece < 5) return std::nullopt;
    start = space + 1;
  }
  std::string_view after =
      rest.size() > kGroupsTextLength ? rest.substr(kGroupsTextLength) : std::string_view();
  while (!after.empty() && std::isspace(static_cast<unsigned char>(after.front()))) after.remove_prefix(1);
  return std::string(line.substr(0, end)) + std::string(kMaskedGroups) + std::string(after);
}

// Everything from the key onwards is dropped, whatever separator follows it, and the key is
// written in lower case: "User Token: abc" becomes "User token=***". A key also matches inside a
// longer word.
std::optional<std::string> secret_key(std::string_view line) {
  const std::string lowered = lower(line);
  for (const auto key : kSecretKeys) {
    const auto at = lowered.find(key);
    if (at != std::string::npos) return std::string(line.substr(0, at)) + std::string(key) + "=***";
  }
  return std::nullopt;
}

bool mac_at(std::string_view text) {
  if (text.size() < kMacLength) return false;
  for (std::size_t i = 0; i < kMacLength; ++i) {
    // Positions 2, 5, 8, 11 and 14 hold the separators. A colon or a dash is accepted at each,
    // while the mask is always written with dashes.
    const bool separator = i % 3 == 2;
    if (separator ? !(text[i] == ':' || text[i] == '-') : !is_hex(text[i])) return false;
  }
  return true;
}

std::string scan(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Tested before the digits, because an address such as "00:1a:…" would otherwise lose its
    // first pair to the digit branch and no longer be recognised.
    if (mac_at(line.substr(i))) {
      out += kMaskedMac;
      i += kMacLength;
    } else if (is_digit(line[i])) {
      std::size_t end = i;
      while (end < line.size() && is_digit(line[end])) ++end;
      const std::string_view run = line.substr(i, end - i);
      // Twelve digits or more keep four at each end: "123456789012" becomes "1234…9012", while
      // eleven digits pass unchanged.
      if (run.size() >= kLongDigitRun)
        out += std::string(run.substr(0, kKeptDigits)) + "\u2026" +
               std::string(run.substr(run.size() - kKeptDigits));
      else
        out += run;
      // The whole run is consumed at once, so that its tail is not judged again as a shorter
      // number.
      i = end;
    } else {
      out += line[i++];
    }
  }
  return out;
}

}  // namespace

std::string mask_report_line(std::string_view line) {
  // The order matters: the first form that fits decides the whole line, and scan sees only lines
  // that neither of the others took.
  if (auto masked = dotted_groups(line)) return *masked;
  if (auto masked = secret_key(line)) return *masked;
  return scan(line);
}

std::string mask_report(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto newline = text.find('\n', start);
    // After a final newline nothing is left, so no extra empty line is added; an empty text stays
    // empty.
    if (newline == std::string_view::npos && start == text.size()) break;
    std::string_view line =
        text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += mask_report_line(line);
    // Each line ends in a plain newline, the last one too: "a\r\nb" becomes "a\nb\n".
    out += '\n';
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return out;
}

}  // namespace kuvo_client
