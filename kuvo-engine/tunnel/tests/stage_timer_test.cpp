/*
 * Checks the duration text around the unit boundaries and, with a clock moved by hand, that each
 * mark reports its own stage while the total runs on.
 */
#include "kuvo-engine/tunnel/stage_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"

namespace kuvoengine {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, LargestFittingUnitWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string_view text;
  };
  // 999'999'999ns is one short of a second and so stays in ms with all six decimals; 75s shows
  // that there is no unit above seconds.
  const Case cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {230'417us, "230.417ms"},
      {1ms, "1ms"},
      {999'999'999ns, "999.999999ms"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {75s, "75s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.duration), c.text) << c.duration.count();
}

TEST(StageTimer, EachMarkLogsTheTimeSinceTheLastOne) {
  kuvo_common::runtime::ManualClock clock;
  kuvo_common::LogCapture log;
  StageTimer timer(clock);
  clock.advance(12ms);
  timer.mark("разбор конфига");
  clock.advance(1500ms);
  timer.mark("интерфейс");
  EXPECT_THAT(log.messages(),
              testing::ElementsAre("подъём, разбор конфига: 12ms", "подъём, интерфейс: 1.5s"));
  EXPECT_EQ(log.lines()[0].level, kuvo_common::LogLevel::Debug);
  // Marks move only the stage's beginning, not the start: 12ms + 1500ms = 1512ms.
  EXPECT_EQ(timer.since_start(), 1512ms);
}

}  // namespace
}  // namespace kuvoengine
