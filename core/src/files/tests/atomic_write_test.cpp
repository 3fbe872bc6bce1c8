/*
 * Runs write_atomically on real files and checks what is left on disk: contents, permission bits,
 * inode numbers and the error code. Each test gets its own fixture and so its own folder; put
 * prepares old targets and leftovers, and the read helpers look at the result afterwards. The
 * cases cover success, then a failure in each stage: making the folder, writing the bytes and
 * renaming.
 */
#include "core/src/files/atomic_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, std::string_view bytes, mode_t mode) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before chmod runs. chmod ignores the umask, which creation does not.
    std::ofstream(p, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }

  kuvo_test::TempDir dir_{"kuvo-atomic"};
};

// Sets the process umask for the life of the guard.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

TEST_F(AtomicWrite, CreatesTheMissingFolderChain) {
  const auto target = dir_ / "a" / "b" / "vpn_config.json";
  ASSERT_TRUE(write_atomically(target, "sealed", 0600));
  EXPECT_EQ(read(target), "sealed");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(AtomicWrite, ReusesAStaleTemporaryFile) {
  const auto target = dir_ / "geo.srs";
  const fs::path stale = target.string() + ".tmp";
  put(stale, "an older and much longer leftover from an interrupted run", 0666);
  // Truncating and renaming both keep the inode, so finding this number at the target proves that
  // the leftover was reused. Its longer text would show behind "new" if it were not truncated.
  const auto stale_inode = inode_of(stale);
  ASSERT_TRUE(write_atomically(target, "new", 0644));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(inode_of(target), stale_inode);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(AtomicWrite, EndsWithExactlyTheRequestedModeWhateverTheUmask) {
  const auto target = dir_ / "f";
  // Mask 077 would cut 0644 down to 0600 if the mode were only passed to open. The old target's
  // 0755 must not carry over either.
  for (const mode_t mask : {mode_t{077}, mode_t{000}}) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
      put(target, "old", 0755);
      {
        UmaskGuard guard(mask);
        ASSERT_TRUE(write_atomically(target, "x", mode));
      }
      EXPECT_EQ(mode_of(target), mode) << "umask " << std::oct << mask << " mode " << mode;
      EXPECT_EQ(read(target), "x");
    }
  }
}

TEST_F(AtomicWrite, AFailedWriteLeavesTheTargetAndAPrivateTemporaryFile) {
  const auto target = dir_ / "vpn_config.json";
  const fs::path temporary = target.string() + ".tmp";
  put(target, "old contents", 0644);
  put(temporary, "stale", 0666);
  constexpr rlim_t kLimit = 1000;

  // The file size limit is per process: the write runs in a child that has it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ ends the process; with the signal ignored, write reports EFBIG
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    // 4000 bytes meet a limit of 1000: the write loop stores the first 1000, then fails on the
    // rest, which gives the file size checked below.
    const auto result = write_atomically(target, std::string(4 * kLimit, 'n'), 0644);
    // _exit skips destructors and exit handlers, so only the parent tears down the fixture. Status
    // 1 means a wrong result, 2 that the limit could not be set.
    _exit(!result && result.error().os_code() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not see EFBIG";

  EXPECT_EQ(read(target), "old contents");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(fs::exists(temporary));
  EXPECT_EQ(fs::file_size(temporary), kLimit);
  // The leftover began as 0666; it was narrowed before the write, and the failure came before the
  // final 0644.
  EXPECT_EQ(mode_of(temporary), 0600u);
}

TEST_F(AtomicWrite, ARenameOntoAFolderFailsAndCleansUp) {
  const auto target = dir_ / "taken";
  fs::create_directory(target);
  put(target / "inside", "kept", 0644);
  const auto result = write_atomically(target, "x", 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), EISDIR);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read(target / "inside"), "kept");
}

TEST_F(AtomicWrite, AFolderThatCannotBeMadeIsTheError) {
  put(dir_ / "file", "", 0644);
  const auto result = write_atomically(dir_ / "file" / "sub" / "x", "x", 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), ENOTDIR);
}

}  // namespace
}  // namespace kuvocore
