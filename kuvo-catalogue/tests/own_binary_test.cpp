/*
 * Tests the recognition of the system's own programs in two ways. is_own_binary_in is checked
 * directly with a table of folders and paths, which need not exist because only text is compared.
 * is_own_binary depends on where the running program lies, so the fixture copies a small probe
 * program into temporary folders, runs each copy as a child process and reads the answer from its
 * exit status.
 */
#include "kuvo-catalogue/own_binary.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/lib/temp_dir.h"

namespace kuvo_catalogue {
namespace {

namespace fs = std::filesystem;

// A row needs both halves to match: the folder exactly, so a subfolder fails, and the name exactly
// once one ".exe" is removed, so "kuvocore.exe.bak" fails.
TEST(OwnBinary, ComparesDirectoryAndNameWithoutCase) {
  const struct {
    const char* dir;
    const char* path;
    bool own;
  } cases[] = {
      {"/opt/kuvo", "/opt/kuvo/kuvoengine", true},
      {"/opt/kuvo/", "/opt/kuvo/kuvocore", true},  // trailing separators of the directory dropped
      {"/opt/kuvo//", "/opt/kuvo/kuvo-connect", true},
      {"/opt/Kuvo", "/OPT/KUVO/KuvoEngine.EXE", true},
      {"/opt/kuvo", "/opt/kuvo/kuvoengine.exe", true},
      {"C:\\Program Files\\Kuvo\\", "c:/program files/kuvo/kuvocore.exe", true},
      {"C:/Program Files/Kuvo", "C:\\Program Files\\Kuvo\\KUVOCORE.exe", true},
      {"/opt/Куво", "/OPT/КУВО/kuvocore", true},  // Unicode lower-casing of the folder
      {"/opt/kuvo", "/opt/other/kuvoengine", false},
      {"/opt/kuvo", "/opt/kuvo/sub/kuvoengine", false},
      {"/opt/kuvo", "/opt/kuvo/kuvoengine-old", false},  // only begins with the name
      {"/opt/kuvo", "/opt/kuvo/kuvocore.exe.bak", false},
      {"/opt/kuvo", "/opt/kuvo/kuvo", false},
      {"/opt/kuvo", "/opt/kuvo/", false},
      {"/opt/kuvo", "kuvoengine", false},
      {"/", "/kuvoengine", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_binary_in(c.dir, c.path), c.own) << c.dir << " | " << c.path;
}

// A copy of the probe program answers for the folder it was copied to, whatever
// name the copy carries: the running program's folder is what counts.
class OwnBinaryCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "App Dir");
    fs::create_directories(root_ / "other");
  }

  // The probe copied to `dir`/`name`, asked about `path`.
  bool ask(const fs::path& dir, const char* name, const std::string& path) {
    const fs::path copy = dir / name;
    // Several questions reuse the same folder and name, so an earlier copy may already be in
    // place.
    fs::copy_file(KUVO_OWN_BINARY_PROBE, copy, fs::copy_options::overwrite_existing);
    const pid_t pid = fork();
    if (pid == 0) {
      // execl returns only on failure. The child then leaves through _exit, which skips the exit
      // handlers and stream flushing inherited from the test process, with a status that the
      // parent reports as a failed run.
      execl(copy.c_str(), copy.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << copy << " did not run";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  kuvo_test::TempDir root_{"kuvo-own-binary"};
};

// The programs asked about are not created in the folders; the answer rests on the copy's folder
// and the text of the path.
TEST_F(OwnBinaryCopies, KnowsItsSiblingsByFolder) {
  const fs::path app = root_ / "App Dir";
  const std::string app_text = app.string();
  EXPECT_TRUE(ask(app, "kuvocore", app_text + "/kuvoengine"));
  EXPECT_TRUE(ask(app, "kuvocore", app_text + "/KUVOENGINE.exe"));
  EXPECT_TRUE(ask(app, "renamed-copy", app_text + "/kuvo-connect"));
  EXPECT_FALSE(ask(app, "kuvocore", (root_ / "other" / "kuvoengine").string()));
  EXPECT_FALSE(ask(app, "kuvocore", app_text + "/kuvoengine2"));
  EXPECT_TRUE(ask(root_ / "other", "kuvocore", (root_ / "other" / "kuvoengine").string()));
  EXPECT_FALSE(ask(root_ / "other", "kuvocore", app_text + "/kuvoengine"));
}

}  // namespace
}  // namespace kuvo_catalogue
