/*
 * Sets environment variables and checks the exact folders and log names the client derives from
 * them, along with the program's own folder and the swapping of file extensions. Each environment
 * case installs its variables through a scoped guard and only then calls the path functions, whose
 * answers are compared as plain text. The cases share one process, so those functions have to look
 * at the environment on each call; a remembered first answer would fail the next case.
 */
#include "src/core/paths/client_paths.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

#include "src/core/tests/scoped_environment.h"

namespace kuvo_client {
namespace {

using testing::ScopedEnvironment;

TEST(ClientPaths, FoldersFollowTheEnvironment) {
  const struct {
    std::map<std::string, std::string> env;
    std::string config;
    std::string cache;
    std::string log;
    std::string previous;
  } cases[] = {
      {{{"HOME", "/home/u"}},
       "/home/u/.config/Kuvo Connect",
       "/home/u/.cache/Kuvo Connect",
       "/home/u/.cache/Kuvo Connect/logs/kuvo.log",
       "/home/u/.cache/Kuvo Connect/logs/kuvo.1.log"},
      // USERPROFILE wins over HOME when it is not empty.
      {{{"USERPROFILE", "/p"}, {"HOME", "/home/u"}},
       "/p/.config/Kuvo Connect",
       "/p/.cache/Kuvo Connect",
       "/p/.cache/Kuvo Connect/logs/kuvo.log",
       "/p/.cache/Kuvo Connect/logs/kuvo.1.log"},
      {{{"USERPROFILE", ""}, {"HOME", "/home/u"}},
       "/home/u/.config/Kuvo Connect",
       "/home/u/.cache/Kuvo Connect",
       "/home/u/.cache/Kuvo Connect/logs/kuvo.log",
       "/home/u/.cache/Kuvo Connect/logs/kuvo.1.log"},
      // Neither set nor empty: below the current folder.
      {{{"HOME", ""}},
       "./.config/Kuvo Connect",
       "./.cache/Kuvo Connect",
       "./.cache/Kuvo Connect/logs/kuvo.log",
       "./.cache/Kuvo Connect/logs/kuvo.1.log"},
      {{},
       "./.config/Kuvo Connect",
       "./.cache/Kuvo Connect",
       "./.cache/Kuvo Connect/logs/kuvo.log",
       "./.cache/Kuvo Connect/logs/kuvo.1.log"},
      // APPDATA and LOCALAPPDATA count when set, even empty.
      {{{"APPDATA", "/a"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/home/u"}},
       "/a/Kuvo Connect",
       "/l/Kuvo Connect",
       "/l/Kuvo Connect/logs/kuvo.log",
       "/l/Kuvo Connect/logs/kuvo.1.log"},
      {{{"APPDATA", ""}, {"LOCALAPPDATA", ""}, {"HOME", "/home/u"}},
       "Kuvo Connect",
       "Kuvo Connect",
       "Kuvo Connect/logs/kuvo.log",
       "Kuvo Connect/logs/kuvo.1.log"},
      // KUVO_LOG is taken unchanged, even empty; its extension becomes "1.log".
      {{{"HOME", "/h"}, {"KUVO_LOG", "/var/tmp/client.txt"}},
       "/h/.config/Kuvo Connect",
       "/h/.cache/Kuvo Connect",
       "/var/tmp/client.txt",
       "/var/tmp/client.1.log"},
      {{{"HOME", "/h"}, {"KUVO_LOG", "/var/tmp/x"}},
       "/h/.config/Kuvo Connect",
       "/h/.cache/Kuvo Connect",
       "/var/tmp/x",
       "/var/tmp/x.1.log"},
      {{{"HOME", "/h"}, {"KUVO_LOG", ""}}, "/h/.config/Kuvo Connect", "/h/.cache/Kuvo Connect", "", ".1.log"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(c.env);
    SCOPED_TRACE(c.config);
    // The stored text is compared through native(), because comparing two path objects goes
    // element by element and would let a doubled slash pass.
    EXPECT_EQ(config_dir().native(), c.config);
    EXPECT_EQ(cache_dir().native(), c.cache);
    // The logs folder stays below the cache folder even in the cases where KUVO_LOG sends the file
    // elsewhere.
    EXPECT_EQ(logs_dir(), cache_dir() / "logs");
    EXPECT_EQ(log_path().native(), c.log);
    EXPECT_EQ(previous_log_path().native(), c.previous);
  }
}

TEST(ClientPaths, ExeDirIsTheRunningProgramsFolder) {
  // The test program has to be built under exactly this name, since its own file is what proves
  // the folder right.
  EXPECT_TRUE(std::filesystem::exists(exe_dir() / "kuvo_client_core_tests"));
}

TEST(ClientPaths, ExtensionIsReplacedOrAdded) {
  EXPECT_EQ(with_extension("a/b/c.json", "tmp"), "a/b/c.tmp");
  // The new extension comes without a leading dot and may hold a dot itself: .json is taken off
  // and .json.bad is put on.
  EXPECT_EQ(with_extension("a/routing.json", "json.bad"), "a/routing.json.bad");
  EXPECT_EQ(with_extension("a/x", "tmp"), "a/x.tmp");
}

}  // namespace
}  // namespace kuvo_client
