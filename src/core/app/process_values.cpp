/*
 * Derives two process-wide values, the locale's country and the fallback time. Each has a parser
 * that works on its arguments alone and a wrapper that feeds it the real environment or file. The
 * wrappers keep the result in a function-local static, whose first initialization is thread-safe,
 * so a later change to the environment or backend.json has no effect until the next start.
 */
#include "src/core/app/process_values.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <QString>

#include "kuvo-common/unicode.h"
#include "src/core/paths/client_paths.h"

namespace kuvo_client {
namespace {

constexpr std::uint64_t kFallbackAheadMost = 600;

bool valid_text(const char* value) { return value != nullptr && kuvo_common::is_valid_utf8(value); }

}  // namespace

std::optional<std::string> home_country_of(const char* lc_all, const char* lang) {
  // Invalid UTF-8 counts as not set, so a malformed LC_ALL lets LANG decide, whereas an empty
  // LC_ALL still wins and yields no country.
  std::string_view locale = valid_text(lc_all) ? lc_all : valid_text(lang) ? lang : "";
  locale = locale.substr(0, locale.find_first_of(".@"));
  const auto underscore = locale.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  // For "pt_BR.UTF-8" the cut above leaves "pt_BR", the piece is "BR" and the result "br".
  // "C.UTF-8" has no underscore and has already returned nothing.
  std::string_view piece = locale.substr(underscore + 1);
  piece = piece.substr(0, piece.find('_'));
  if (piece.size() != 2) return std::nullopt;
  std::string country;
  for (const char c : piece) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower < 'a' || lower > 'z') return std::nullopt;
    country.push_back(lower);
  }
  return country;
}

const std::optional<std::string>& home_country() {
  static const std::optional<std::string> country =
      home_country_of(std::getenv("LC_ALL"), std::getenv("LANG"));
  return country;
}

std::uint64_t fallback_first_of(std::string_view text, std::uint64_t now) {
  text = kuvo_common::trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t until = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), until);
  // from_chars stops at the first character that is not a digit, so the end check refuses "12x",
  // and the error check refuses a number too large for 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  // The first comparison keeps the unsigned subtraction from wrapping for past times, which are
  // returned as they are. With `now` at 1000, 1600 is accepted and 1601 gives 0.
  if (until > now && until - now > kFallbackAheadMost) return 0;
  return until;
}

std::uint64_t fallback_first_time() {
  static const std::uint64_t until = [] {
    std::ifstream in(config_dir() / "backend.json", std::ios::binary);
    // A file that cannot be opened gives empty text, which the parser turns into 0.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return fallback_first_of(text, static_cast<std::uint64_t>(now));
  }();
  return until;
}

}  // namespace kuvo_client
