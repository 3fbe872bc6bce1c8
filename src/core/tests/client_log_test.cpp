#include "src/core/log/client_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "src/core/paths/client_paths.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using testing::read_file;
using testing::TempFolder;
using namespace std::chrono_literals;

// A log over a temporary folder: `name` is the file's name in folder/logs, standard
// error is a file of its own.
struct LogFixture {
  explicit LogFixture(std::string name = "kuvo.log") : name(std::move(name)) {
    clock.set_wall(
        std::chrono::system_clock::time_point(std::chrono::seconds(19'000 * 86400 + 7 * 3600 + 5 * 60 + 9)));
  }

  std::filesystem::path logs() const { return folder.path() / "logs"; }
  std::filesystem::path file() const { return logs() / name; }
  std::filesystem::path previous() const { return with_extension(file(), "1.log"); }

  TempFolder folder;
  std::string name;
  ManualClock clock;
  LogState log{{.folder = [this] { return logs(); },
                .path = [this] { return file(); },
                .previous = [this] { return previous(); }},
               clock,
               -1};
};

TEST(ClientLog, LinesBeforeTheFileOpensGoToStandardErrorWithoutTime) {
  TempFolder folder;
  const int fd = ::open((folder.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ManualClock clock;
  // An empty KUVO_LOG names no file: the log stays on standard error.
  LogState log({.folder = [&] { return folder.path() / "logs"; },
                .path = [] { return std::filesystem::path(); },
                .previous = [] { return std::filesystem::path(".1.log"); }},
               clock, fd);
  log.line(kClientPrefix, "before");
  log.open();
  log.line(kClientPrefix, "after");
  log.line(kServicePrefix, "service");
  ::close(fd);
  EXPECT_EQ(read_file(folder.path() / "stderr"), "[kuvo] before\n[kuvo] after\n[core] service\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "logs"));  // made anyway
}

TEST(ClientLog, FileLinesCarryTheUtcTimeOfDayOnlyForTheClientPrefix) {
  LogFixture f;
  f.log.open();
  f.log.line(kClientPrefix, "text");
  f.log.line(kServicePrefix, "from the service");
  f.clock.set_wall(std::chrono::system_clock::time_point(-5s));  // before 1970
  f.log.line(kClientPrefix, "early");
  EXPECT_EQ(read_file(f.file()), "07:05:09Z [kuvo] text\n[core] from the service\n00:00:00Z [kuvo] early\n");
  struct stat status {};
  ASSERT_EQ(::stat(f.file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.logs().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// Rotation happens once the count is above 4 MiB, not at it; the count starts at the
// length the file already has.
TEST(ClientLog, RotatesOnlyAboveFourMebibytes) {
  for (const std::string name : {"client.txt", "x"}) {
    SCOPED_TRACE(name);
    LogFixture f(name);
    std::filesystem::create_directories(f.logs());
    const std::string earlier(kLogRotateAbove - 1000, 'a');
    testing::write_file(f.file(), earlier);
    f.log.open();
    // "[core] " + 992 bytes + line feed = 1000: exactly 4,194,304.
    f.log.line(kServicePrefix, std::string(992, 'b'));
    EXPECT_FALSE(std::filesystem::exists(f.previous()));
    EXPECT_EQ(std::filesystem::file_size(f.file()), kLogRotateAbove);
    f.log.line(kServicePrefix, "next");
    ASSERT_TRUE(std::filesystem::exists(f.previous()));
    EXPECT_EQ(std::filesystem::file_size(f.previous()), kLogRotateAbove + 12);
    EXPECT_EQ(read_file(f.file()), "");
    f.log.line(kServicePrefix, "fresh");
    EXPECT_EQ(read_file(f.file()), "[core] fresh\n");
  }
  EXPECT_EQ(with_extension("/l/client.txt", "1.log"), "/l/client.1.log");
  EXPECT_EQ(with_extension("/l/x", "1.log"), "/l/x.1.log");
}

// When the new file cannot be made, lines go on into the moved file and every line
// tries the rotation again.
TEST(ClientLog, FailedReopenKeepsWritingAndRetries) {
  LogFixture f;
  f.log.open();
  // The open file moves away and a folder takes its name, with a file under the
  // predecessor's name: the folder cannot be moved there and reopening it fails.
  std::filesystem::rename(f.file(), f.folder.path() / "held");
  std::filesystem::create_directory(f.file());
  testing::write_file(f.previous(), "older");
  const std::string big(kLogRotateAbove, 'b');
  f.log.line(kServicePrefix, big);
  f.log.line(kServicePrefix, "one");
  std::filesystem::remove(f.file());
  f.log.line(kServicePrefix, "two");  // written, then the rotation succeeds
  const std::string held = read_file(f.folder.path() / "held");
  EXPECT_EQ(held.size(), kLogRotateAbove + 30);
  EXPECT_EQ(held.substr(kLogRotateAbove + 8), "[core] one\n[core] two\n");
  EXPECT_EQ(read_file(f.file()), "");
  f.log.line(kServicePrefix, "three");
  EXPECT_EQ(read_file(f.file()), "[core] three\n");
}

// The process's log follows the environment: KUVO_LOG names the file, and the logs
// folder below the cache folder is made all the same.
TEST(ClientLog, ProcessLogUsesKuvoLogAndStillMakesTheLogsFolder) {
  TempFolder folder;
  testing::ScopedEnvironment env(
      {{"LOCALAPPDATA", folder.path().native()}, {"KUVO_LOG", (folder.path() / "client.txt").native()}});
  open_log_file();
  log_line(kServicePrefix, "through the environment");
  EXPECT_EQ(read_file(folder.path() / "client.txt"), "[core] through the environment\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "Kuvo Connect/logs"));
  EXPECT_EQ(previous_log_path(), folder.path() / "client.1.log");
}

// Eight threads, 20,000 lines each, 28 bytes a line: the total crosses 4 MiB
// once.
TEST(ClientLog, ThreadsNeverTearLinesAndRotateOncePerCrossing) {
  LogFixture f;
  f.log.open();
  constexpr int kThreads = 8;
  constexpr int kLines = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kLines; ++i) f.log.line(kClientPrefix, fmt::format("t{} n{:06}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string previous = read_file(f.previous());
  const std::string current = read_file(f.file());
  EXPECT_GT(previous.size(), kLogRotateAbove);
  EXPECT_LE(previous.size(), kLogRotateAbove + 64);
  const std::regex shape(R"(07:05:09Z \[kuvo\] t([0-7]) n(\d{6}))");
  std::map<int, int> next;
  std::istringstream lines(previous + current);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int thread = std::stoi(match[1]);
    ASSERT_EQ(std::stoi(match[2]), next[thread]++) << "thread " << thread;
  }
  EXPECT_EQ(count, kThreads * kLines);  // nothing lost: one rotation, one predecessor
}

}  // namespace
}  // namespace kuvo_client
