/*
 * Checks that trim_heap decides by the free byte count its callback reports and logs the amount in
 * mebibytes only when it trims.
 */
#include "kuvo-engine/heap_trim.h"

#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"

namespace kuvoengine {
namespace {

TEST(HeapTrim, TrimsAndLogsFromEightMebibytesFree) {
  struct Case {
    std::size_t free;
    bool trims;
    std::vector<std::string> log;
  };
  // The limit is inclusive: 8u << 20 is 8388608 bytes and trims, while 8388607 does not.
  const Case cases[] = {
      {20u << 20, true, {"память: отдано системе до 20 МБ свободного"}},
      {7u << 20, false, {}},
      {(8u << 20) - 1, false, {}},
      {8u << 20, true, {"память: отдано системе до 8 МБ свободного"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    kuvo_common::LogCapture log;
    EXPECT_EQ(trim_heap([&] { return c.free; }), c.trims);
    EXPECT_EQ(log.messages(), c.log);
  }
}

}  // namespace
}  // namespace kuvoengine
