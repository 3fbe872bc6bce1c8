// The test peer's switches for Retry, versions, key updates and tickets, as
// quic-test-peer's command line gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quic_peer/peer_args.h"

namespace quic_peer {
namespace {

// Puts the switches under test behind a base that the parser accepts, so a refusal points to
// `extra` and not to a missing switch.
std::expected<PeerArgs, PeerError> parse(std::vector<std::string> extra) {
  std::vector<std::string> args{"--listen", "127.0.0.1:4433", "--cert", "c.pem", "--key", "k.pem"};
  args.insert(args.end(), extra.begin(), extra.end());
  return parse_peer_args(args);
}

TEST(PeerArgs, HandshakeSwitchesAreReadAndBadValuesRefused) {
  auto args = parse({"--retry", "wrong-retry-source", "--versions", "0xff00001d,0x1", "--key-update-every",
                     "1000", "--tickets", "/tmp/k"});
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(args->options.retry, RetryMode::WrongRetrySource);
  // Hexadecimal, separated by commas, and kept in the order given.
  EXPECT_EQ(args->options.versions, (std::vector<std::uint32_t>{0xff00001d, 0x1}));
  EXPECT_EQ(args->options.key_update_every, 1000u);
  EXPECT_EQ(args->options.tickets_file, "/tmp/k");
  // Each is tried alone, so one cannot hide another: an unknown mode, a missing 0x, an empty item
  // after the comma, a digit outside hexadecimal, 2^32 (one more than 32 bits hold) and a negative
  // count.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--retry", "sometimes"},
                                                               {"--versions", "ff00001d"},
                                                               {"--versions", "0xff00001d,"},
                                                               {"--versions", "0x1g"},
                                                               {"--versions", "0x100000000"},
                                                               {"--key-update-every", "-1"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    const auto refused = parse(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PeerErrorKind::Usage);
  }
}

}  // namespace
}  // namespace quic_peer
