/*
 * Keeps one timestamp, the moment until which the fallback origin goes first, in an atomic backed
 * by a small text file. order() compares it with the clock, while remember_working_origin() moves
 * it ahead or resets it to zero and writes it back.
 */
#include "src/core/api/origin_state.h"

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

#include "src/core/files/write_file_atomic.h"
#include "src/core/paths/client_paths.h"
#include "src/core/text/trim.h"

namespace kuvo_client {

namespace {

constexpr std::string_view kBackendFile = "backend.json";

// Tests against max - b because a + b itself could wrap round to a small time.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::uint64_t unix_now_secs(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t read_backend_time(std::string_view text, std::uint64_t now) {
  text = trim_white_space(text);
  // std::from_chars takes no plus sign, so a single one is dropped: "+1700" reads as 1700, but
  // "++1700" gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  // With now = 1000, 1600 is accepted and 1601 becomes 0, so a file written before the clock was
  // set back cannot keep the fallback first beyond one window.
  if (value > saturating_add(now, kFallbackFirstSecs)) return 0;
  return value;
}

OriginState::OriginState(std::function<std::filesystem::path()> file, const Clock& clock)
    : file_(std::move(file)), clock_(clock) {}

void OriginState::ensure_loaded() {
  std::call_once(loaded_, [this] {
    std::ifstream in(file_(), std::ios::binary);
    if (!in) return;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return;
    fallback_first_.store(read_backend_time(text, unix_now_secs(clock_)));
  });
}

std::uint64_t OriginState::fallback_first_time() {
  ensure_loaded();
  return fallback_first_.load();
}

std::array<Origin, 2> OriginState::order(const Origin& primary, const Origin& fallback) {
  // With 1600 stored, the fallback leads at 1599 and the primary at 1600; a stored 0 puts the
  // primary first.
  if (unix_now_secs(clock_) >= fallback_first_time()) return {primary, fallback};
  return {fallback, primary};
}

void OriginState::remember_working_origin(bool fallback_rescued_primary) {
  // Uses up the once-flag before the store below; otherwise a later first load could replace the
  // new value with the file's.
  ensure_loaded();
  const std::uint64_t value =
      fallback_rescued_primary ? saturating_add(unix_now_secs(clock_), kFallbackFirstSecs) : 0;
  fallback_first_.store(value);
  (void)write_file_atomic(file_(), std::to_string(value));  // a failed write is ignored
}

OriginState& origin_state() {
  static OriginState state([] { return config_dir() / kBackendFile; }, system_clock());
  return state;
}

}  // namespace kuvo_client
