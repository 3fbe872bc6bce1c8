// The BIO the TLS library reads the socket's bytes from: bytes come out once and in
// order however the reads and the socket's pieces fall, an empty buffer asks the
// library to retry until the socket has ended, and a buffer never runs out of room.
#include "kuvo-tls/inbound_bio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kuvo_tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// What a socket read would do: bytes into the buffer's room.
void arrive(InboundBuffer& buffer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = buffer.room();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    buffer.filled(n);
    bytes = bytes.subspan(n);
  }
}

TEST(InboundBio, ReadsEveryByteOnceInOrder) {
  struct Case {
    const char* name;
    std::size_t buffer_size;
    std::size_t piece;  // bytes per socket read
    int read;           // bytes asked per library read
  };
  const Case cases[] = {
      {"record header, then body", 64, 40, 5},
      {"reads larger than pieces", 64, 7, 50},
      {"pieces larger than the buffer", 16, 100, 3},
      {"one byte at a time", 8, 1, 1},
  };
  Bytes input(1000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboundBuffer buffer(c.buffer_size);
    BioPtr bio(new_inbound_bio(&buffer));
    Bytes got;
    std::size_t at = 0;
    while (got.size() < input.size()) {
      std::vector<char> out(static_cast<std::size_t>(c.read));
      const int n = BIO_read(bio.get(), out.data(), c.read);
      if (n > 0) {
        got.insert(got.end(), out.begin(), out.begin() + n);
        continue;
      }
      ASSERT_EQ(n, -1);
      ASSERT_TRUE(BIO_should_retry(bio.get()) && BIO_should_read(bio.get()));
      ASSERT_LT(at, input.size()) << "asked to retry with everything delivered";
      const std::size_t piece = std::min(c.piece, input.size() - at);
      arrive(buffer, std::span(input).subspan(at, piece));
      at += piece;
    }
    EXPECT_EQ(got, input);
  }
}

TEST(InboundBio, AnEmptyBufferWaitsUntilTheSocketEnds) {
  InboundBuffer buffer(16);
  BioPtr bio(new_inbound_bio(&buffer));
  char out[8];
  EXPECT_EQ(BIO_read(bio.get(), out, sizeof out), -1);
  EXPECT_TRUE(BIO_should_retry(bio.get()));
  const Bytes last = {1, 2, 3};
  arrive(buffer, last);
  buffer.ended = true;
  // What came before the end still reads; then the end, not a retry.
  EXPECT_EQ(BIO_read(bio.get(), out, sizeof out), 3);
  EXPECT_FALSE(BIO_should_retry(bio.get()));
  EXPECT_EQ(BIO_read(bio.get(), out, sizeof out), 0);
  EXPECT_FALSE(BIO_should_retry(bio.get()));
}

TEST(InboundBio, RoomMovesUnreadBytesForwardOrGrows) {
  InboundBuffer buffer(8);
  BioPtr bio(new_inbound_bio(&buffer));
  const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8};
  arrive(buffer, first);
  char out[8];
  ASSERT_EQ(BIO_read(bio.get(), out, 5), 5);
  // Three unread bytes move to the front: five bytes of room.
  EXPECT_EQ(buffer.room().size(), 5u);
  EXPECT_EQ(buffer.bytes[0], 6);
  // Full and nothing read: the buffer doubles rather than offer no room.
  const Bytes more = {9, 10, 11, 12, 13};
  arrive(buffer, more);
  EXPECT_EQ(buffer.room().size(), 8u);
  ASSERT_EQ(BIO_read(bio.get(), out, 8), 8);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{6, 7, 8, 9, 10, 11, 12, 13}));
}

}  // namespace
}  // namespace kuvo_tls
