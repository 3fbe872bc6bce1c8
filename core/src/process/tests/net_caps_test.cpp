/*
 * Checks which child processes end up with the service's network capabilities, using real
 * processes and files. The fixture copies the probe, a fake engine and its helper into a temporary
 * folder, runs the probe there as nobody, and reads back the capability masks that each child
 * recorded under its role. One test gives the probe file capabilities first, the other leaves them
 * out. Both need root, to set up the files and to change user.
 */
#include "core/src/process/net_caps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/process/process_kit.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

namespace fs = std::filesystem;

// A capability's number is its bit position in the kernel's masks, so both rights can be tested
// with one AND.
constexpr std::uint64_t kNetBits = (1u << kCapNetAdmin) | (1u << kCapNetRaw);

struct Caps {
  std::uint64_t effective;
  std::uint64_t ambient;
};

class NetCaps : public testing::Test {
 protected:
  // Runs before each test with fresh copies, so capabilities set on one test's probe do not reach
  // the other test. The folder is opened to 0755 because nobody has to enter it and run programs
  // from it.
  void SetUp() override {
    // Without root a skip, unless KUVO_REQUIRE_ROOT=1 (as CI runs) makes it a failure.
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root to give a program file capabilities";
    ::chmod(dir_.path().c_str(), 0755);
    copy(KUVO_NET_CAPS_PROBE, dir_ / "kuvocore", 0755);
    copy(KUVO_FAKE_ENGINE, dir_ / "kuvoengine", 0755);
    copy(KUVO_ENVELOPE_PY, dir_ / "kv1.py", 0644);
    // Created here and made writable for all, because nobody cannot create files in a folder that
    // only root may write to.
    std::ofstream(dir_ / "record.jsonl").close();
    ::chmod((dir_ / "record.jsonl").c_str(), 0666);
  }

  static void copy(const fs::path& from, const fs::path& to, mode_t mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
  }

  // Gives the exit code, or -1 when the program did not start, could not be waited for or ended
  // without a code; callers need only compare with 0.
  static int run(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
    SpawnRequest r;
    r.program = program;
    r.args = std::move(args);
    r.env = std::move(env);
    auto child = spawn(r);
    if (!child) return -1;
    auto status = child->wait();
    return status && status->code() ? *status->code() : -1;
  }

  // The capabilities each role of the probe's children reported, run as nobody.
  std::map<std::string, Caps> run_probe_as_nobody() {
    // setpriv changes the user and then executes the probe, and it is at that exec that file
    // capabilities take effect. The probe hands its own environment on to its children, which is
    // how KUVO_FAKE_RECORD gets to them.
    const int code = run("/usr/bin/setpriv",
                         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", (dir_ / "kuvocore").string(),
                          (dir_ / "kuvoengine").string()},
                         {"PATH=/usr/bin:/bin", "KUVO_FAKE_RECORD=" + (dir_ / "record.jsonl").string()});
    EXPECT_EQ(code, 0);
    std::map<std::string, Caps> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto row = nlohmann::json::parse(line);
      const auto& caps = row.at("caps");
      // The recorded argv is the program, "--restore" and the role, so index 2 is the role. The
      // masks are hexadecimal text without a prefix, hence base 16.
      out[row.at("argv").at(2).get<std::string>()] = {
          std::stoull(caps.at("CapEff").get<std::string>(), nullptr, 16),
          std::stoull(caps.at("CapAmb").get<std::string>(), nullptr, 16)};
    }
    return out;
  }

  kuvo_test::TempDir dir_{"kuvo-caps"};
};

TEST_F(NetCaps, OnlyTheEngineRunGetsTheServiceNetworkRights) {
  const fs::path probe = dir_ / "kuvocore";
  if (run("/usr/sbin/setcap", {"cap_net_admin,cap_net_raw+ep", probe.string()}, {}) != 0)
    GTEST_SKIP() << "file capabilities are not available here";

  const auto caps = run_probe_as_nobody();
  // An assertion that stops the test, since at() below would throw for a role that left no record.
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps.at("engine").effective & kNetBits, kNetBits);
  EXPECT_EQ(caps.at("engine").ambient & kNetBits, kNetBits);
  // worker-child starts on the thread that has just started the engine, so it would show rights
  // left raised there; main-child covers the other thread. The whole masks must be zero, not just
  // the two network bits.
  for (const char* other : {"worker-child", "main-child"}) {
    EXPECT_EQ(caps.at(other).effective, 0u) << other;
    EXPECT_EQ(caps.at(other).ambient, 0u) << other;
  }
}

// The counterpart without setcap: the rights come from the file capabilities alone, and the engine
// run must still start and succeed without them.
TEST_F(NetCaps, WithoutFileCapabilitiesNobodyGetsThem) {
  const auto caps = run_probe_as_nobody();
  ASSERT_EQ(caps.size(), 3u);
  for (const auto& [role, c] : caps) {
    EXPECT_EQ(c.effective, 0u) << role;
    EXPECT_EQ(c.ambient, 0u) << role;
  }
}

}  // namespace
}  // namespace kuvocore
