/*
 * Exercises reading a variable-length integer from an asynchronous byte stream. A scripted stream
 * serves fixed bytes in chosen chunk sizes and then an end or an error; read_from() runs one read
 * over it to completion. The tests check the value, the number of bytes consumed and the error
 * reported.
 */
#include "kuvo-common/runtime/read_varint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using testing::Stepper;

// Hands out its bytes at most `chunk` at a time, then the end (or an error).
struct ScriptedStream {
  std::vector<std::uint8_t> bytes;
  std::size_t chunk = 1;
  std::optional<IoError> fail_at_end;
  // Doubles as the count of consumed bytes, which shows whether a read went too far.
  std::size_t pos = 0;

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> out) {
    if (pos == bytes.size()) {
      if (fail_at_end) co_return std::unexpected(*fail_at_end);
      co_return 0;
    }
    // The chunk must be at least 1: a result of 0 means the end of the stream to the reader.
    const std::size_t n = std::min({out.size(), chunk, bytes.size() - pos});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    co_return n;
  }
};
static_assert(AsyncByteReader<ScriptedStream>);

EngineResult<std::uint64_t> read_from(ScriptedStream& stream) {
  Stepper s;
  auto r = s.start(read_varint(stream));
  s.settle();
  return r.get();
}

TEST(ReadVarint, ValuesInEveryLengthAndChunking) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t value;
  };
  // The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes. For 0x40 0x05 they
  // are 01, so two bytes are read and the remaining 14 bits give 5.
  const Case cases[] = {
      {{0x25}, 37},
      {{0x40, 0x05}, 5},  // a longer form than needed is accepted
      {{0x7b, 0xbd}, 15293},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1u, 3u, 8u}) {
      ScriptedStream stream{c.bytes, chunk, std::nullopt};
      stream.bytes.push_back(0xaa);  // the next message: must stay unread
      auto got = read_from(stream);
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.value);
      EXPECT_EQ(stream.pos, c.bytes.size()) << "read past the varint";
    }
  }
}

TEST(ReadVarint, ShortInputErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // An empty stream and one that stops inside a number differ in text but share the kind. The last
  // case announces 8 bytes and supplies 7.
  const Case cases[] = {
      {{}, "unexpected end of file"},
      {{0x80}, "early eof"},
      {{0x80, 0x01}, "early eof"},
      {{0xc0, 1, 2, 3, 4, 5, 6}, "early eof"},
  };
  for (const auto& c : cases) {
    ScriptedStream stream{c.bytes, 8, std::nullopt};
    auto got = read_from(stream);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), EngineErrorKind::Io);
    ASSERT_NE(got.error().io_error(), nullptr);
    EXPECT_EQ(got.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(got.error().io_error()->text(), c.text) << c.bytes.size() << " bytes";
  }
}

TEST(ReadVarint, ReadErrorPassesThrough) {
  // 0x40 calls for a second byte, so the failure strikes in the middle of the number and must not
  // be turned into an end-of-file error.
  ScriptedStream stream{{0x40}, 8, IoError::of_kind(IoErrorKind::ConnectionReset)};
  auto got = read_from(stream);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().io_error()->kind(), IoErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace kuvo_common::runtime
