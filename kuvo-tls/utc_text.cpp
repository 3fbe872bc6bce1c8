/*
 * Formats wall time to the minute in UTC for error texts, either for a given moment or for a
 * clock's present reading.
 */
#include "kuvo-tls/utc_text.h"

#include <fmt/format.h>

namespace kuvo_tls {

std::string fmt_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<minutes>(at.time_since_epoch());
  // Seconds are already cut off, so 07:08:59 gives 07:08; a negative count becomes 0, which prints
  // 1970-01-01 00:00.
  const sys_time<minutes> minute{since_epoch.count() < 0 ? minutes{0} : since_epoch};
  const auto day = floor<days>(minute);
  const year_month_day date{day};
  const hh_mm_ss clock_time{minute - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock_time.hours().count(), clock_time.minutes().count());
}

std::string fmt_utc_now(const kuvo_common::runtime::Clock& clock) { return fmt_utc(clock.wall_now()); }

}  // namespace kuvo_tls
