/*
 * Checks the engine's logger on standard error: how a level name becomes a number, how a level
 * marks and filters lines, and that lines from several threads stay whole. The output is read back
 * by pointing descriptor 2 at a temporary file while the logger writes.
 */
#include "kuvo-engine/engine_log.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

#include "kuvo-engine/tests/captured_fd.h"

namespace kuvoengine {
namespace {

using kuvo_common::LogLevel;

// Numbers run from 1 for error to 5 for trace. Only ASCII case is ignored; unset, padded or
// unknown values, `off` and `warning` among them, fall back to 3, the number of `info`.
TEST(LogLevelFrom, FoldsCaseAndNeverTrims) {
  struct Case {
    std::optional<std::string_view> value;
    int level;
  };
  const Case cases[] = {
      {std::nullopt, 3},
      {"", 3},
      {"trace", 5},
      {"DEBUG", 4},
      {"Debug", 4},
      {"warn", 2},
      {"ERROR", 1},
      {"info", 3},
      {"off", 3},
      {" debug", 3},
      {"debug\n", 3},
      {"verbose", 3},
      {"warning", 3},
      {"d\xc3\xa9"
       "bug",
       3},
      {"\xff\xfe", 3},      // not UTF-8
      {"TRAC\xc4\xb0", 3},  // a non-ASCII capital is not folded to "trace"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_level_from(c.value), c.level) << (c.value ? *c.value : "(unset)");
  }
}

TEST(EngineLogger, LineFormatAndLevelFilter) {
  testing::CapturedFd err(2);
  EngineLogger logger(static_cast<int>(LogLevel::Info));
  logger.write(LogLevel::Error, "kuvoengine::tunnel", "сбой");
  logger.write(LogLevel::Warn, "kuvo_core::instance", "внимание");
  logger.write(LogLevel::Info, "kuvoengine", "ok");
  // Debug is more verbose than the logger's Info limit, so this text must be absent from the
  // capture.
  logger.write(LogLevel::Debug, "kuvoengine", "hidden");
  EXPECT_TRUE(logger.enabled(LogLevel::Info, "x"));
  EXPECT_FALSE(logger.enabled(LogLevel::Debug, "x"));
  EngineLogger verbose(static_cast<int>(LogLevel::Trace));
  verbose.write(LogLevel::Debug, "kuvoengine", "d");
  verbose.write(LogLevel::Trace, "kuvoengine", "t");
  err.restore();
  // Each level has its own mark three columns wide, blank for info, and the target passed to
  // write() does not appear in the line.
  EXPECT_EQ(err.text(), "!! сбой\n ! внимание\n   ok\n \u00b7 d\n \u02d9 t\n");
}

TEST(EngineLogger, ConcurrentLinesStayWhole) {
  testing::CapturedFd err(2);
  EngineLogger logger(static_cast<int>(LogLevel::Info));
  constexpr int kThreads = 8, kLines = 300;
  const std::string body(700, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.write(LogLevel::Info, "t", std::to_string(t) + body);
    });
  }
  for (auto& th : threads) th.join();
  err.restore();
  std::istringstream in(err.text());
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // Three columns of mark, one digit of thread number and the body make 3 + 1 + 700 = 704 bytes.
    // The digit stays one wide because there are only 8 threads, numbered 0 to 7.
    ASSERT_EQ(line.size(), 3 + 1 + body.size()) << "line " << count;
    ASSERT_EQ(line.substr(0, 3), "   ");
    ASSERT_EQ(line.substr(4), body);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kuvoengine
