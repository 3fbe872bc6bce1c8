/*
 * Walks the process-wide hook through empty, installed, replaced and empty again, checking what
 * protect_socket answers at each stage.
 */
#include "kuvo-common/socket_protector.h"

#include <gtest/gtest.h>
#include <vector>

namespace kuvo_common {
namespace {

TEST(SocketProtector, InstallReplaceAndEmpty) {
  // The slot outlives a single test, so it is emptied first.
  install_socket_protector(std::nullopt);
  EXPECT_FALSE(socket_protector_installed());
  EXPECT_EQ(protect_socket(7), std::nullopt);

  std::vector<int> seen;
  install_socket_protector([&seen](int fd) {
    seen.push_back(fd);
    return fd != 9;
  });
  EXPECT_TRUE(socket_protector_installed());
  EXPECT_EQ(protect_socket(7), true);
  EXPECT_EQ(protect_socket(9), false);
  EXPECT_EQ(seen, (std::vector<int>{7, 9}));

  install_socket_protector([](int) { return false; });
  EXPECT_EQ(protect_socket(7), false);
  EXPECT_EQ(seen.size(), 2u);  // the old hook is gone

  // Also leaves no hook behind for other tests in the same process.
  install_socket_protector(std::nullopt);
  EXPECT_EQ(protect_socket(7), std::nullopt);
}

}  // namespace
}  // namespace kuvo_common
