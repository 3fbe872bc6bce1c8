/*
 * Checks how engine_environment derives the engine's environment from the service's. An incoming
 * KUVO_LOG is always dropped, and a new one is written only when KUVO_ENGINE_LOG holds an accepted
 * level. One test runs a table of inputs and looks at KUVO_LOG alone, the other compares a whole
 * environment so that order counts too.
 */
#include "core/src/process/engine_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kuvocore {
namespace {

std::optional<std::string> kuvo_log_of(const std::vector<std::string>& env) {
  std::optional<std::string> found;
  for (const auto& entry : env) {
    // The '=' belongs to the prefix, so KUVO_LOGX=1 does not match; the prefix is 9 characters
    // long, which is where the value starts.
    if (entry.starts_with("KUVO_LOG=")) {
      EXPECT_FALSE(found.has_value()) << "KUVO_LOG given twice";
      found = entry.substr(9);
    }
  }
  return found;
}

TEST(EngineEnvironment, KuvoLogFollowsTheServiceChoiceOfLevel) {
  struct Case {
    std::vector<std::string> env;
    std::optional<std::string> kuvo_log;
  };
  const Case cases[] = {
      {{"KUVO_ENGINE_LOG=debug"}, "debug"},
      {{"KUVO_LOG=/home/u/.kuvo/client.log", "KUVO_ENGINE_LOG=trace"}, "trace"},
      {{"KUVO_ENGINE_LOG=WARN"}, "WARN"},  // the engine folds letter case itself
      {{"KUVO_LOG=/home/u/.kuvo/client.log"}, std::nullopt},
      {{"KUVO_LOG=debug"}, std::nullopt},  // only the service's own choice counts
      {{"KUVO_LOG=x", "KUVO_ENGINE_LOG=verbose"}, std::nullopt},
      {{"KUVO_ENGINE_LOG= debug"}, std::nullopt},
      {{"KUVO_ENGINE_LOG="}, std::nullopt},
      {{"KUVO_ENGINE_LOG=error", "KUVO_ENGINE_LOG=junk"}, "error"},  // the first one, as getenv
      {{"KUVO_LOGX=1", "KUVO_ENGINE_LOGGER=debug"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = engine_environment(c.env);
    EXPECT_EQ(kuvo_log_of(env), c.kuvo_log) << testing::PrintToString(c.env);
  }
}

TEST(EngineEnvironment, LeavesEverythingElseInOrder) {
  // Without KUVO_ENGINE_LOG the KUVO_LOG entry goes and nothing takes its place.
  const std::vector<std::string> env = {"PATH=/usr/bin", "KUVO_LOG=/tmp/f", "HOME=/root", "KUVO_LOGX=1"};
  EXPECT_EQ(engine_environment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "KUVO_LOGX=1"}));
}

}  // namespace
}  // namespace kuvocore
