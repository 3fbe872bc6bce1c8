/*
 * Pins the text of the shell scripts that install an update and start the client again, and the
 * table that tells package files from other downloads.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "src/core/update/install_routes.h"
#include "src/core/update/install_scripts.h"

namespace kuvo_client {
namespace {

TEST(InstallScriptsTest, InstallScriptIsTheFixedTwentyLines) {
  // Length, line count and both ends together catch an accidental edit; a deliberate one has to
  // update them.
  EXPECT_EQ(kInstallScript.size(), 805u);
  EXPECT_EQ(std::count(kInstallScript.begin(), kInstallScript.end(), '\n'), 20);
  EXPECT_TRUE(kInstallScript.starts_with("\npid=$1; pkg=$2; helper=$3; app=$4; resume=$5; pkexec=$6\n"));
  EXPECT_TRUE(kInstallScript.ends_with(
      "*)   KUVO_RESUME_CONNECT=$resume KUVO_UPDATE_FAILED=1 exec \"$app\" ;;\nesac\n"));
}

TEST(InstallScriptsTest, RelaunchCarriesOnlyTheProcessId) {
  // The process id is the one value put into the text. The program comes as $1 inside quotes, so a
  // path with spaces needs no escaping.
  EXPECT_EQ(relaunch_script(4242), "while kill -0 4242 2>/dev/null; do sleep 0.2; done; exec \"$1\"");
}

// Case is ignored and the answer is lower case; just the last extension counts, so x.deb.txt is no
// package.
TEST(InstallScriptsTest, PackageExtensionTable) {
  const struct {
    const char* path;
    const char* extension;
  } cases[] = {{"/a/x.deb", ".deb"},  {"/a/X.DEB", ".deb"},   {"/a/x.Rpm", ".rpm"},
               {"/a/x.AppImage", ""}, {"/a/kuvo-update", ""}, {"/a/x.deb.txt", ""}};
  for (const auto& c : cases) EXPECT_EQ(package_extension(c.path), c.extension) << c.path;
}

}  // namespace
}  // namespace kuvo_client
