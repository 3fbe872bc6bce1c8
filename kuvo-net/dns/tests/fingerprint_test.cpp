#include "kuvo-net/dns/fingerprint.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kuvo_net::dns {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reference values from an independent SipHash-1-3 with zero keys (CPython 3.11's
// bytes hash with PYTHONHASHSEED=0).
TEST(Fingerprint, SipHash13WithZeroKeys) {
  EXPECT_EQ(siphash13(0, 0, bytes("a")), 4644417185603328019ULL);
  EXPECT_EQ(siphash13(0, 0, bytes("abcdefgh")), 4574395652268504554ULL);
  EXPECT_EQ(siphash13(0, 0, bytes("hello world, siphash")), 10848750596734098677ULL);
}

TEST(Fingerprint, LengthIsHashedBeforeTheBytes) {
  std::vector<std::uint8_t> q;
  for (std::uint8_t i = 0; i < 30; ++i) q.push_back(i);
  EXPECT_EQ(query_fingerprint(q), 5874918701158900184ULL);
  auto other = q;
  other[0] ^= 1;
  EXPECT_NE(query_fingerprint(other), query_fingerprint(q));
}

}  // namespace
}  // namespace kuvo_net::dns
