/*
 * Checks how an uplink device is identified and bound to: the number parser alone, then the lookup
 * that reads a device's index file, then binding a real socket. The refusal cases need no existing
 * network device.
 */
#include "kuvo-tun/system/bypass.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "kuvo-tun/system/tests/stub_dir.h"

namespace kuvo_tun {
namespace {

TEST(ParseIfindex, DecimalWithSpaceAndPlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> index;
  };
  // The largest accepted value is 4294967295, the top of 32 bits; one more gives nothing rather
  // than wrapping to 0. One leading plus is allowed, a second is not.
  const Case cases[] = {
      {"3\n", 3},
      {" +17 ", 17},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"3a", std::nullopt},
      {"++3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ifindex(c.text), c.index) << c.text;
}

TEST(UplinkForDevice, ReadsTheIndexFile) {
  // A temporary folder plays the root of the device tree. An index that is not a number and a
  // device without a folder both give nothing.
  testing::StubDir dir;
  std::filesystem::create_directories(dir.path() / "wlan0");
  std::ofstream(dir.path() / "wlan0" / "ifindex") << "3\n";
  std::filesystem::create_directories(dir.path() / "bad0");
  std::ofstream(dir.path() / "bad0" / "ifindex") << "three\n";
  const std::string root = dir.path().string();
  EXPECT_EQ(uplink_for_device("wlan0", root), (Uplink{"wlan0", 3}));
  EXPECT_EQ(uplink_for_device("bad0", root), std::nullopt);
  EXPECT_EQ(uplink_for_device("gone0", root), std::nullopt);
}

TEST(BindToUplink, UnknownInterfaceIsRefused) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(bind_to_uplink(fd, "kuvo-no-such0"));
  EXPECT_FALSE(UplinkBinder(Uplink{"kuvo-no-such0", 99})(fd));
  ::close(fd);
}

}  // namespace
}  // namespace kuvo_tun
