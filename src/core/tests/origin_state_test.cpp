/*
 * Checks what decides where an API request goes and what identifies the machine. OriginState
 * keeps, in a small file, the time until which the fallback origin is tried first; ApiResolver
 * picks between pinned addresses and the system's, and asks the same state which are allowed. The
 * last test covers the choice of the file that gives the hardware id. A manual clock and temporary
 * files keep the results fixed.
 */
#include <gtest/gtest.h>

#include "src/core/api/api_resolver.h"
#include "src/core/api/hardware_ids.h"
#include "src/core/api/origin_state.h"
#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

TEST(OriginStateTest, BackendFileReadingTable) {
  // A stored time may lie at most 600 seconds ahead: with now at 1000, 1600 is kept and 1601 reads
  // as 0. Text that is not one plain number, with an optional plus and outer blanks, reads as 0
  // too.
  constexpr std::uint64_t now = 1000;
  struct Case {
    std::string text;
    std::uint64_t value;
  } cases[] = {
      {" +12 ", 12},
      {"12\n", 12},
      {"1600", 1600},
      {"1601", 0},
      {"-1", 0},
      {"12a", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"+-1", 0},
      {"18446744073709551616", 0},
      {"1 2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(read_backend_time(c.text, now), c.value) << "'" << c.text << "'";
  // A wrapped sum would be 594 and would refuse this value.
  EXPECT_EQ(read_backend_time("18446744073709551615", UINT64_MAX - 5), UINT64_MAX);  // now + 600 saturates
}

TEST(OriginStateTest, MissingFileMeansPrimaryFirstAndTheFileIsLoadedOnce) {
  TempFolder folder;
  ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(5000s));
  const auto file = folder.path() / "backend.json";
  OriginState state([&] { return file; }, clock);
  const Origin primary{"p", true}, fallback{"f", false};
  EXPECT_TRUE(state.order(primary, fallback)[0].primary);
  // 5300 is still ahead of the clock's 5000, so the fallback would come first if the file were
  // read again.
  testing::write_file(file, "5300");  // too late: read once already
  EXPECT_TRUE(state.order(primary, fallback)[0].primary);
  // Writes 5000 + 600 = 5600 and puts the fallback first from now on.
  state.remember_working_origin(true);
  EXPECT_EQ(testing::read_file(file), "5600");
  EXPECT_FALSE(state.order(primary, fallback)[0].primary);
  // The clock now stands exactly at 5600, and the primary is first again: the end time itself is
  // no longer covered.
  clock.advance(600s);
  EXPECT_TRUE(state.order(primary, fallback)[0].primary);
}

TEST(ApiResolverTest, PinnedUntilSystemOnlyThenTheLastSystemAnswerCovers) {
  TempFolder folder;
  ManualClock clock;
  OriginState state([&] { return folder.path() / "backend.json"; }, clock);
  // The lookup below captures this by reference, so assigning to it later changes what the system
  // answers.
  std::expected<std::vector<std::string>, std::string> system =
      std::vector<std::string>{"10.1.1.1", "10.1.1.2"};
  int asked = 0;
  // The configured host and the one asked for differ in case, and must still match.
  ApiResolver resolver({"Api.Primary.example", "127.0.0.2"}, {"api.fallback.example", "not an address"},
                       std::make_shared<ResolverCache>(), state, [&](const std::string&) {
                         ++asked;
                         return system;
                       });
  using Addresses = std::optional<std::vector<std::string>>;
  using Resolved = std::expected<Addresses, std::string>;
  EXPECT_EQ(resolver.resolve("api.PRIMARY.example"),
            Resolved(Addresses(std::vector<std::string>{"127.0.0.2"})));
  // A pinned address is used without asking the system.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(resolver.resolve("other.example"), Resolved(Addresses()));  // left to the library, never cached
  // An address that does not parse falls to the system even while pinned.
  EXPECT_EQ(resolver.resolve("api.fallback.example"),
            Resolved(Addresses(std::vector<std::string>{"10.1.1.1", "10.1.1.2"})));
  // From here on the pinned address is passed over, even for the host that has a valid one.
  state.set_system_resolution_only();
  EXPECT_EQ(resolver.resolve("api.primary.example"),
            Resolved(Addresses(std::vector<std::string>{"10.1.1.1", "10.1.1.2"})));
  // The lookup now fails, and the earlier success steps in with its first address only. Without
  // that earlier call there would be nothing to fall back on.
  system = std::unexpected(std::string("Could not resolve host"));
  EXPECT_EQ(resolver.resolve("api.primary.example"),
            Resolved(Addresses(std::vector<std::string>{"10.1.1.1"})));
}

TEST(HardwareIdsTest, FirstReadableFileDecides) {
  TempFolder folder;
  const auto first = folder.path() / "machine-id";
  const auto second = folder.path() / "dbus-machine-id";
  testing::write_file(second, "0123456789abcdef\n");
  const std::filesystem::path both[] = {first, second};
  const HardwareIds from_second = hardware_ids_from(both);
  ASSERT_EQ(from_second.size(), 1u);  // the first is missing
  // Once the first file can be read it decides, although the second is still there.
  testing::write_file(first, " ABCDEF12\n");
  EXPECT_EQ(hardware_ids_from(both),
            (HardwareIds{"l:33004df5babf15316dc052c59db39ca96d313fc9ba22241b33a2e3ecd1e121ab"}));
  // The file is readable but gives no usable id. The result is empty and the second file is not
  // tried, so fallback depends on reading, not on content.
  testing::write_file(first, "abc");
  EXPECT_EQ(hardware_ids_from(both), HardwareIds{});
  const std::filesystem::path none[] = {folder.path() / "a", folder.path() / "b"};
  EXPECT_EQ(hardware_ids_from(none), HardwareIds{});
}

}  // namespace
}  // namespace kuvo_client
