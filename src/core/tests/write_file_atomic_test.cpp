#include "src/core/files/write_file_atomic.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using testing::read_file;
using testing::TempFolder;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Sets the umask for one scope.
struct Umask {
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(WriteFileAtomic, MakesPrivateFoldersAndReplacesTheTarget) {
  TempFolder folder;
  Umask umask(022);
  const auto target = folder.path() / "a/b/c.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "{\"x\":1}"));
  EXPECT_EQ(read_file(target), "{\"x\":1}");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "a/b/c.tmp"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(folder.path() / "a/b"), 0700u);
}

// A temporary file left readable by an older run is made private before the bytes go in.
TEST(WriteFileAtomic, LeftoverTemporaryBecomesPrivate) {
  TempFolder folder;
  testing::write_file(folder.path() / "account.tmp", "old");
  ::chmod((folder.path() / "account.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(folder.path() / "account.json", "new"));
  EXPECT_EQ(mode_of(folder.path() / "account.json"), 0600u);
  EXPECT_EQ(read_file(folder.path() / "account.json"), "new");
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryAndReportsIt) {
  TempFolder folder;
  // A non-empty folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(folder.path() / "c.json/inside");
  const auto written = write_file_atomic(folder.path() / "c.json", "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::is_a_directory);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "c.tmp"));
}

TEST(WriteFileAtomic, FolderThatCannotBeMadeIsReported) {
  TempFolder folder;
  testing::write_file(folder.path() / "a", "a file, not a folder");
  const auto written = write_file_atomic(folder.path() / "a/b/c.json", "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::not_a_directory);
}

// The file is flushed before the rename and the folder after it: a crash never leaves
// an empty file in the target's place.
TEST(WriteFileAtomic, FlushesTheFileThenRenamesThenFlushesTheFolder) {
  TempFolder folder;
  const auto target = folder.path() / "c.json";
  const auto trace = folder.path() / "trace";
  const std::string command =
      // The leak checker of a sanitized probe cannot run under ptrace: it is switched off.
      fmt::format(
          "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,rename -o '{}' '{}' '{}' >/dev/null 2>&1",
          trace.native(), KUVO_WRITE_ATOMIC_PROBE, target.native());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "strace run failed: " << status;
  std::string calls;
  const std::regex call(R"((fsync|rename)\()");
  const std::string text = read_file(trace);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
    calls += (*it)[1].str() + " ";
  EXPECT_NE(calls.find("fsync rename fsync"), std::string::npos) << text;
  EXPECT_NE(text.find("c.tmp\", \"" + target.native() + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace kuvo_client
