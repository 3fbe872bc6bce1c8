/*
 * Pins the wording and time arithmetic of the support-hours text, and the row lookup of the tray
 * texts. The tables of cases pass a UTC time and an offset in seconds, so their results don't
 * depend on the machine's clock or zone. One test calls the one-argument form instead, which reads
 * the real clock; it changes TZ for the whole process and has to put it back before other tests
 * run.
 */
#include "src/i18n/support_hours.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "src/i18n/tray_texts.h"

namespace kuvo::i18n {
namespace {

constexpr std::int64_t kDay = 20000 * 86400LL;  // a midnight UTC in 2024
constexpr std::int64_t at(int hour, int minute, int second) {
  return kDay + hour * 3600 + minute * 60 + second;
}
// Takes a fraction so that half-hour zones can be written directly: hours(5.5) is 19800 seconds.
constexpr std::int64_t hours(double h) { return static_cast<std::int64_t>(h * 3600); }

const std::string kRuAsleepTail = "\nМожно написать сейчас — ответим в рабочие часы";

TEST(SupportHours, OpenFromSixToTwentyOneUtc) {
  struct Case {
    std::int64_t utc;
    bool open;
  };
  // Both edges are tested to the second: 06:00:00 is open, 21:00:00 is already closed. With days
  // rounded down, the last row would fall at 12:00 UTC and count as open, so expecting closed pins
  // the rule that times before 1970 are taken as hour 0.
  const Case cases[] = {
      {at(5, 59, 59), false},
      {at(6, 0, 0), true},
      {at(20, 59, 59), true},
      {at(21, 0, 0), false},
      {at(0, 0, 0), false},
      {at(12, 0, 0), true},
      {-1, false},
      {-kDay - 3600 * 12, false},  // before 1970: hour 0
  };
  for (const auto& c : cases) {
    const auto text = support_hours_text(kEnglish, c.utc, 0);
    EXPECT_EQ(text.starts_with("Open from "), c.open) << c.utc << ": " << text;
    EXPECT_EQ(text.find('\n') != std::string::npos, !c.open) << c.utc;
  }
}

TEST(SupportHours, HoursInLocalTimeOfEachLanguage) {
  struct Case {
    LanguageIndex index;
    std::optional<std::int64_t> offset;
    std::string open;
  };
  // The fixed hours 6 and 21 UTC are shifted by the offset and wrap at midnight: with 5.5 hours,
  // 21:00 becomes 26:30 and shows as 2:30 AM. The offset is cut to whole minutes toward zero, so
  // -10859 seconds counts as -180 minutes; rounding down would give -181 and 2:59 AM.
  const Case cases[] = {
      {kRussian, hours(3), "Работаем с 09:00 до 00:00"},
      {kEnglish, 0, "Open from 6:00 AM to 9:00 PM"},
      {kEnglish, hours(3), "Open from 9:00 AM to 12:00 AM"},
      {kEnglish, hours(-5), "Open from 1:00 AM to 4:00 PM"},
      {kEnglish, hours(5.5), "Open from 11:30 AM to 2:30 AM"},
      {kEnglish, hours(6.5), "Open from 12:30 PM to 3:30 AM"},
      {kRussian, hours(5.5), "Работаем с 11:30 до 02:30"},
      {kRussian, hours(-3.5), "Работаем с 02:30 до 17:30"},
      {3, hours(1), "Wir sind von 07:00 bis 22:00 da"},
      {22, hours(3), "Работаем с 09:00 до 00:00"},  // past the table: Russian, two-digit hours
      {static_cast<LanguageIndex>(-1), hours(3), "Работаем с 09:00 до 00:00"},
      {kRussian, std::nullopt, "Работаем с 09:00 до 00:00"},         // failed conversion: UTC+3
      {kEnglish, hours(3) + 59, "Open from 9:00 AM to 12:00 AM"},    // seconds are dropped
      {kEnglish, -(hours(3) + 59), "Open from 3:00 AM to 6:00 PM"},  // toward zero
      {2, hours(8), "服务时间 14:00–05:00"},
      {10, hours(3), "09:00–00:00 arası hizmetinizdeyiz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support_hours_text(c.index, at(12, 0, 0), c.offset), c.open) << c.index;
  }
}

TEST(SupportHours, ClosedIsTwoLines) {
  EXPECT_EQ(support_hours_text(kRussian, at(22, 0, 0), hours(3)),
            "Орлея сейчас спит 😴 — ответит с 09:00" + kRuAsleepTail);
  EXPECT_EQ(
      support_hours_text(kEnglish, at(3, 0, 0), hours(-5)),
      "Orlea is asleep 😴 — she'll reply from 1:00 AM\nYou can write now — we'll reply during working hours");
  // Runs one index past the last row, so the fallback is covered too. A leftover {from} would mean
  // a template whose hour was not filled in.
  for (LanguageIndex index = 0; index < 23; ++index) {
    const auto text = support_hours_text(index, at(2, 0, 0), hours(2));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << index;
    EXPECT_NE(text.find("😴 — "), std::string::npos) << index;
    EXPECT_EQ(text.find("{from}"), std::string::npos) << index;
  }
}

// One run through the real clock and time zone: a fixed zone, compared with the pure
// form around the call (an hour may turn between the readings).
TEST(SupportHours, RealClockUsesTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. An empty optional records
  // that TZ was unset, which is not the same as set to an empty string.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // POSIX counts offsets westward, so -5:30 here means five and a half hours ahead of UTC.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  const auto before = static_cast<std::int64_t>(time(nullptr));
  const auto text = support_hours_text(kEnglish);
  const auto after = static_cast<std::int64_t>(time(nullptr));
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone; setting the variable alone may not.
  tzset();
  EXPECT_TRUE(text == support_hours_text(kEnglish, before, hours(5.5)) ||
              text == support_hours_text(kEnglish, after, hours(5.5)))
      << text;
  // 06:00 UTC plus 5:30 is 11:30 AM, which stands in both the open and the closed text, so this
  // holds at whatever hour the test runs.
  EXPECT_NE(text.find("11:30 AM"), std::string::npos) << text;
}

// Past the table the tray falls back to English, whereas support_hours_text falls back to Russian.
TEST(TrayTexts, RowOfTheLanguageEnglishPastTheTable) {
  EXPECT_EQ(tray_texts(kRussian).connect_item, "Подключиться");
  EXPECT_EQ(tray_texts(kEnglish).status_disconnected, "Status — Disconnected");
  EXPECT_EQ(tray_texts(4).status_connected, "Estado: conectado");
  EXPECT_EQ(tray_texts(22).quit_item, "Quit");
  EXPECT_EQ(tray_texts(22).open_item, "Open Kuvo Connect");
  EXPECT_EQ(tray_texts(static_cast<LanguageIndex>(-1)).connect_item, "Connect");
  for (LanguageIndex index = 0; index < 22; ++index) {
    EXPECT_EQ(tray_texts(index).title, "Kuvo Connect") << index;
  }
}

}  // namespace
}  // namespace kuvo::i18n
