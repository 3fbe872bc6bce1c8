/*
 * Feeds byte strings through a real pipe and compares the lines that come out, with the write end
 * closed after the last byte so that the reader meets a real end of input.
 */
#include "kuvo-common/process/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kuvo_common {
namespace {

// Everything the reader yields from a pipe that carries `bytes` and then ends.
std::vector<std::string> read_all(const std::string& bytes) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.has_value());
  // Writing needs its own thread: a pipe holds a limited amount, so a large input could block the
  // writer until the reader drains it. The thread owns the write end and closes it when the lambda
  // is destroyed.
  std::thread writer([&bytes, fd = std::move(pipe->write_end)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  LineReader reader(std::move(pipe->read_end));
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  EXPECT_FALSE(reader.next_line().has_value());  // stays ended
  writer.join();
  return lines;
}

TEST(LineReader, SplitsAsTheEngineWritesLines) {
  // With chunks of at most 8192 bytes, 20000 bytes need at least three reads.
  const std::string long_line(20000, 'x');  // spans several reads
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"plain", "{\"ok\":true}\nsecond\n", {"{\"ok\":true}", "second"}},
      {"carriage return before the feed", "a\r\nb\r\n", {"a", "b"}},
      {"a carriage return elsewhere stays", "a\rb\n", {"a\rb"}},
      {"empty lines are lines", "\n\nx\n", {"", "", "x"}},
      {"last line without a feed", "a\nlast", {"a", "last"}},
      {"nothing", "", {}},
      {"long line", long_line + "\nafter\n", {long_line, "after"}},
      {"Cyrillic", "нода: причина отказа 9\n", {"нода: причина отказа 9"}},
      {"invalid UTF-8 ends the reading", "good\nbad\xff\nnever\n", {"good"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.bytes), c.lines) << c.name;
}

}  // namespace
}  // namespace kuvo_common
