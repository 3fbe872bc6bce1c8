/*
 * Encodes integers at each length boundary and decodes them again, then checks how decoding treats
 * trailing bytes, padded forms and truncated input.
 */
#include "kuvo-common/varint.h"

#include <gtest/gtest.h>

namespace kuvo_common {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Varint, ShortestEncodings) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kVarintMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes out;
    encode_varint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    const auto decoded = decode_varint(out);
    ASSERT_TRUE(decoded) << c.value;
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->length, c.bytes.size());
  }
}

TEST(Varint, DecodeReadsOnlyItsOwnBytesAndAcceptsLongForms) {
  // The top bits 01 of 0x40 announce two bytes: 0x40 & 0x3F is 0, and 0x05 then gives 5. The
  // trailing 0xaa belongs to someone else, hence a length of 2.
  const Bytes two_byte_five = {0x40, 0x05, 0xaa};
  auto d = decode_varint(two_byte_five);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, 5u);
  EXPECT_EQ(d->length, 2u);
}

TEST(Varint, ShortInputFails) {
  // Apart from the empty one, each input holds fewer bytes than it announces: 0x80 promises 4 and
  // has 3, and the last 0xc0 promises 8 and has 7.
  const Bytes cases[] = {{}, {0xc0}, {0x40}, {0x80, 0, 0}, {0xc0, 0, 0, 0, 0, 0, 0}};
  for (const auto& input : cases) {
    const auto d = decode_varint(input);
    ASSERT_FALSE(d) << input.size();
    EXPECT_EQ(d.error().kind(), EngineErrorKind::Protocol);
    EXPECT_EQ(fmt_engine_error(d.error()), "протокол: varint: не хватает байт");
  }
}

}  // namespace
}  // namespace kuvo_common
