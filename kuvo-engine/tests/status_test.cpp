/*
 * Checks the status lines at three levels: the exact text of each shape, the log entry and the
 * bytes that reach descriptor 1 when they are sent, and whole lines when several threads share a
 * writer. The expected texts are compared byte for byte, so key order and escaping are part of
 * what is fixed here.
 */
#include "kuvo-engine/status.h"

#include <stdio.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-engine/tests/captured_fd.h"

namespace kuvoengine {
namespace {

TEST(StatusLine, ShapesKeyOrderAndEscaping) {
  struct Case {
    bool ok;
    ReportKind kind;
    std::string error;
    std::string line;
  };
  const Case cases[] = {
      {true, ReportKind::Config, "ignored", R"({"ok":true})"},
      {false, ReportKind::Config, "не задан путь к конфигу",
       R"({"error":"не задан путь к конфигу","kind":"config","ok":false})"},
      {false, ReportKind::Create, "рантайм: x", R"({"error":"рантайм: x","kind":"create","ok":false})"},
      {false, ReportKind::Start, "", R"({"error":"","kind":"start","ok":false})"},
      {false, ReportKind::Protocol, "a\"b\\c\n\t\x01/</",
       R"({"error":"a\"b\\c\n\t\u0001/</","kind":"protocol","ok":false})"},
      // Invalid UTF-8 never throws: each bad sequence becomes U+FFFD.
      {false, ReportKind::Config, "путь \xff\xfe конец",
       "{\"error\":\"путь \uFFFD\uFFFD конец\",\"kind\":\"config\",\"ok\":false}"},
      {false, ReportKind::Config, "\xd0", "{\"error\":\"\uFFFD\",\"kind\":\"config\",\"ok\":false}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.ok, c.kind, c.error), c.line);
  }
  // The code must come out as a JSON number, not as a string or a character.
  EXPECT_EQ(restriction_line(2), R"({"code":2,"kind":"restriction","ok":true})");
  EXPECT_EQ(restriction_line(255), R"({"code":255,"kind":"restriction","ok":true})");
  EXPECT_EQ(stopped_line(), R"({"kind":"stopped","ok":true})");
}

TEST(SendRestriction, LogsThenWritesTheLine) {
  kuvo_common::LogCapture log;
  testing::CapturedFd out(1);
  // The three calls go through the one stdout writer, so the captured lines stand in the order of
  // the calls.
  send_restriction(2);
  send_status(false, ReportKind::Config, "x");
  send_stopped();
  out.restore();
  EXPECT_EQ(out.text(),
            "{\"code\":2,\"kind\":\"restriction\",\"ok\":true}\n{\"error\":\"x\",\"kind\":\"config\",\"ok\":"
            "false}\n"
            "{\"kind\":\"stopped\",\"ok\":true}\n");
  // Only send_restriction logs; the other two calls must leave the count at one.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, kuvo_common::LogLevel::Info);
  EXPECT_EQ(log.lines()[0].message, "нода: причина отказа 2");
}

TEST(LineWriter, ConcurrentLinesNeverInterleave) {
  FILE* file = ::tmpfile();
  ASSERT_NE(file, nullptr);
  LineWriter writer(::fileno(file));
  constexpr int kThreads = 8, kLines = 200;
  // The long text makes each line over 3000 bytes, so that mixed output would show.
  const std::string error(3000, 'e');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) writer.write_line(status_line(false, ReportKind::Protocol, error));
    });
  }
  for (auto& th : threads) th.join();
  std::string text;
  char buffer[65536];
  ssize_t n;
  // pread takes its own offset, so the file need not be rewound after the writes have moved its
  // position to the end.
  for (off_t at = 0; (n = ::pread(::fileno(file), buffer, sizeof buffer, at)) > 0; at += n)
    text.append(buffer, n);
  ::fclose(file);
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // A full comparison fails on a single foreign or missing byte; the count after the loop, 8 *
    // 200 = 1600, catches lines lost or split.
    ASSERT_EQ(line, status_line(false, ReportKind::Protocol, error)) << "line " << count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kuvoengine
