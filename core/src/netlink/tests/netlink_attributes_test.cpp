#include "core/src/netlink/netlink_attributes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kuvocore {
namespace {

// One attribute: length, type, then the payload padded to 4 bytes.
void add_attribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, std::vector<std::uint8_t> payload,
                   std::optional<std::uint16_t> length = std::nullopt) {
  const std::uint16_t size = length.value_or(static_cast<std::uint16_t>(4 + payload.size()));
  bytes.push_back(size & 0xFF);
  bytes.push_back(size >> 8);
  bytes.push_back(type & 0xFF);
  bytes.push_back(type >> 8);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  while (bytes.size() % 4) bytes.push_back(0);
}

std::vector<std::uint8_t> u32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

TEST(NetlinkAttributes, WalkFindsTheLastFittingValue) {
  std::vector<std::uint8_t> later_wins;
  add_attribute(later_wins, 6, u32(9000));
  add_attribute(later_wins, 15, u32(2022));
  add_attribute(later_wins, 6, u32(9015));

  std::vector<std::uint8_t> padded;  // a 5-byte attribute is padded to 8 before the next
  add_attribute(padded, 1, {7});
  add_attribute(padded, 6, u32(42));

  std::vector<std::uint8_t> too_short;  // a length under 8 holds no 32-bit value
  add_attribute(too_short, 6, {1, 2}, 6);

  std::vector<std::uint8_t> past_end;  // a length past the data ends the walk
  add_attribute(past_end, 6, u32(1));
  add_attribute(past_end, 6, u32(2), 40);

  std::vector<std::uint8_t> zero_length;  // a length under 4 ends the walk
  add_attribute(zero_length, 6, u32(3), 0);
  add_attribute(zero_length, 6, u32(4));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> priority;
  };
  const Case cases[] = {
      {"later wins", later_wins, 9015},           {"padding", padded, 42},
      {"short", too_short, std::nullopt},         {"past end", past_end, 1},
      {"zero length", zero_length, std::nullopt}, {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attribute_u32(c.bytes, 6), c.priority) << c.name;
}

}  // namespace
}  // namespace kuvocore
