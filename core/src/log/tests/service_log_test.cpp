/*
 * Checks the time stamp under several time zones and the lines the log functions write to standard
 * error.
 */
#include "core/src/log/service_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

// Sets TZ for one test and puts the earlier value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    // A TZ that was unset is removed again, since an empty TZ is a different setting.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LogStamp, LocalTimeOfDayWithTwoDigitsEach) {
  // POSIX zone strings count the offset west of UTC, so IST-5:30 is ahead of it and 09:05:07
  // becomes 14:35:07.
  constexpr std::time_t kAt = 9 * 3600 + 5 * 60 + 7;  // 1970-01-01 09:05:07 UTC
  const struct {
    const char* zone;
    std::string_view stamp;
  } cases[] = {
      {"UTC0", "09:05:07"},
      {"IST-5:30", "14:35:07"},  // half an hour off the hour
      {"NST3:30", "05:35:07"},
      {"XXX9", "00:05:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const TimeZone zone(c.zone);
    EXPECT_EQ(log_stamp(kAt), c.stamp);
  }
}

TEST(ServiceLog, PrefixesAndTextsAreWrittenAsGiven) {
  testing::CapturedStderr log;
  log_vpn("");
  log_rpc("две\nстроки");
  log_geo("g");
  log_apps("a");
  log_teardown_timeout();
  log.restore();
  // A line feed inside a text is not escaped, so the rpc message takes two lines and the second
  // has no prefix.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vpn] ", "[rpc] две", "строки", "[geo] g", "[apps] a",
                                                   "[core] демонтаж туннеля не уложился в 5с — выходим"}));
}

}  // namespace
}  // namespace kuvocore
