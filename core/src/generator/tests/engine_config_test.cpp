// The written file: sealed, owner-only, in folders made on the way, the same bytes for
// the same inputs.
#include "core/src/generator/engine_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/src/generator/tests/document_fixture.h"
#include "kuvo-common/envelope/envelope.h"

namespace kuvocore::generator::testing {
namespace {

// A file that cannot be opened gives an empty string, just like an empty file, so callers first
// check that the write succeeded.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own data folder, which also serves as the parent of the "geo" folder. The log
// variable is process-wide, so it is cleared before a test, against a value from the caller's
// shell, and after it, against leaking into the next.
class EngineConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KUVO_ENGINE_LOG"); }
  void TearDown() override { ::unsetenv("KUVO_ENGINE_LOG"); }

  // Only the target path and the resolver vary between calls; the plan is fixed, with a non-ASCII
  // name and a country whose address set depends on the "geo" folder.
  std::expected<void, kuvo_common::IoError> write(const fs::path& config, std::string_view resolver = "") {
    RoutePlan plan;
    plan.domains = {"пример.рф"};
    plan.countries = {"kz"};
    return build_engine_config(hysteria2_node(), plan, "secret", 9787, resolver, config, data.path());
  }

  // The check does not stop the test, since a fatal assertion needs a function returning void. On
  // failure a null json is returned and the caller's comparison fails as well.
  json opened(const fs::path& config) {
    auto text = kuvo_common::open_envelope(read_file(config));
    EXPECT_TRUE(text.has_value());
    return text ? json::parse(*text) : json();
  }

  TempDir data;
};

TEST_F(EngineConfigFile, SealedOwnerOnlyAndRepeatable) {
  data.add_rule_set("geoip-kz.srs");
  const fs::path config = data.path() / "a" / "b" / "vpn_config.json";
  ASSERT_TRUE(write(config).has_value());
  const std::string first = read_file(config);
  EXPECT_TRUE(first.starts_with("kv1.")) << first.substr(0, 10);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto text = kuvo_common::open_envelope(first);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(R"({"dns":{"final":)")) << *text;
  // This looks at the whole text, paths included, so it holds only while the temporary folder's
  // path has no space.
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
  EXPECT_NE(text->find("пример.рф"), std::string::npos);
  EXPECT_NE(text->find(R"("external_controller":"127.0.0.1:9787")"), std::string::npos);
  EXPECT_NE(text->find((data.path() / "a" / "b" / "vpn_cache.db").string()), std::string::npos);
  EXPECT_NE(text->find((data.path() / "geo" / "geoip-kz.srs").string()), std::string::npos);

  // Equality covers the sealed bytes and not just the JSON inside, so sealing the same text again
  // must give the same envelope.
  ASSERT_TRUE(write(config).has_value());
  EXPECT_EQ(read_file(config), first);
  // Another rule-set folder content gives another document.
  fs::remove(data.path() / "geo" / "geoip-kz.srs");
  ASSERT_TRUE(write(config).has_value());
  EXPECT_NE(read_file(config), first);
}

TEST_F(EngineConfigFile, LogLevelFromTheEnvironment) {
  const fs::path config = data.path() / "vpn_config.json";
  const struct {
    const char* value;
    const char* level;
  } cases[] = {{"DEBUG", "error"}, {"verbose", "error"}, {"warn", "warn"}, {nullptr, "error"}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("KUVO_ENGINE_LOG", c.value, 1);
    } else {
      ::unsetenv("KUVO_ENGINE_LOG");
    }
    ASSERT_TRUE(write(config).has_value());
    EXPECT_EQ(opened(config)["log"], json({{"level", c.level}})) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(EngineConfigFile, FailuresLeaveTheOldFile) {
  // A folder in the way of the document's folder.
  std::ofstream(data.path() / "blocker") << "x";
  // A regular file stands where a folder is needed, so making the folders fails and the system's
  // error code must reach the caller.
  const auto blocked = write(data.path() / "blocker" / "vpn_config.json");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().os_code(), 0);

  const fs::path config = data.path() / "vpn_config.json";
  ASSERT_TRUE(write(config).has_value());
  const std::string before = read_file(config);
  fs::create_directory(config.string() + ".tmp");  // the writer's temporary name is taken
  // The other resolver would change the document. With the same inputs a completed write would
  // leave identical bytes, and the comparison below would prove nothing.
  EXPECT_FALSE(write(config, "192.0.2.53").has_value());
  EXPECT_EQ(read_file(config), before);
}

}  // namespace
}  // namespace kuvocore::generator::testing
