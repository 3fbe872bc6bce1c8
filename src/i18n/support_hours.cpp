/*
 * Picks the open or the asleep text by the UTC hour alone; the local offset changes only the times
 * printed. The clock overload reads the time and zone offset and passes them to the other, which
 * fills the placeholders in the language's row.
 */
#include "src/i18n/support_hours.h"

#include <ctime>

#include <fmt/format.h>

#include "src/i18n/tables.h"

namespace kuvo::i18n {
namespace {

constexpr std::int64_t kOpenFromUtcHour = 6;    // 06:00 UTC
constexpr std::int64_t kOpenUntilUtcHour = 21;  // up to 21:00 UTC
constexpr std::int64_t kMinutesPerDay = 1440;
// The offset assumed when the local time cannot be known: Moscow time.
constexpr std::int64_t kFallbackOffsetSeconds = 10800;

std::string time_of_day(std::int64_t minutes, bool twelve_hour) {
  const auto hour = minutes / 60;
  const auto minute = minutes % 60;
  if (!twelve_hour) {
    return fmt::format("{:02}:{:02}", hour, minute);
  }
  // Hours 0 and 12 both show as 12: minute 0 gives "12:00 AM", minute 720 "12:00 PM".
  auto shown = hour >= 12 ? hour - 12 : hour;
  if (shown == 0) {
    shown = 12;
  }
  return fmt::format("{}:{:02} {}", shown, minute, hour < 12 ? "AM" : "PM");
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement is never searched itself.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string support_hours_text(LanguageIndex index, std::int64_t utc_seconds,
                               std::optional<std::int64_t> offset_seconds) {
  const LanguageIndex row = index < kLanguageCount ? index : kRussian;
  const SupportHoursTexts& texts = support_hours_rows()[row];
  const bool twelve_hour = row == kEnglish;

  // A moment before 1970 counts as hour 0, which is outside the open hours.
  const std::int64_t utc_hour = utc_seconds < 0 ? 0 : utc_seconds / 3600 % 24;
  const std::int64_t offset_minutes = offset_seconds.value_or(kFallbackOffsetSeconds) / 60;
  const auto local = [&](std::int64_t utc_hour_of_day) {
    // % keeps the sign, hence the second wrap: at offset -480, 06:00 UTC gives -120, then 1320,
    // shown as 22:00.
    const auto m =
        ((offset_minutes + utc_hour_of_day * 60) % kMinutesPerDay + kMinutesPerDay) % kMinutesPerDay;
    return time_of_day(m, twelve_hour);
  };
  const std::string from = local(kOpenFromUtcHour);

  // The end is exclusive: 20:59 UTC is still open, 21:00 is not.
  if (utc_hour >= kOpenFromUtcHour && utc_hour < kOpenUntilUtcHour) {
    std::string text(texts.hours);
    replace_all(text, "{from}", from);
    replace_all(text, "{to}", local(kOpenUntilUtcHour));
    return text;
  }
  std::string text(texts.asleep);
  replace_all(text, "{from}", from);
  text += '\n';
  text += texts.write_now;
  return text;
}

std::string support_hours_text(LanguageIndex index) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::optional<std::int64_t> offset;
  // On failure the offset stays empty and the other overload uses kFallbackOffsetSeconds.
  if (localtime_r(&now, &local) != nullptr) {
    offset = local.tm_gmtoff;
  }
  return support_hours_text(index, static_cast<std::int64_t>(now), offset);
}

}  // namespace kuvo::i18n
