#include "kuvo-transport/naive/padding.h"

#include <gtest/gtest.h>

#include <numeric>

#include "kuvo-transport/naive/tests/fake_poll_stream.h"

namespace kuvo_transport::naive {
namespace {

using testing::Eof;
using testing::FakeSink;
using testing::FakeSource;
using testing::NotReady;
using Bytes = std::vector<std::uint8_t>;

const Waker kPaddingNoWaker = [] {};

// The generator written out again, so that the expectations do not lean on the code.
struct Draws {
  std::uint64_t x;
  std::uint64_t next() {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1DULL;
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

struct Frame {
  std::size_t payload;
  std::size_t padding;
};

// Splits what a writer sent into frames; checks that padding bytes are zeros.
std::vector<Frame> frames_of(const Bytes& wire, std::size_t header, std::size_t count) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (out.size() < count && at + header <= wire.size()) {
    Frame f{std::size_t(wire[at] << 8 | wire[at + 1]),
            header == 3 ? std::size_t{wire[at + 2]} : std::size_t(wire[at + 2] << 8 | wire[at + 3])};
    at += header + f.payload;
    for (std::size_t i = 0; i < f.padding; ++i) EXPECT_EQ(wire.at(at + i), 0);
    at += f.padding;
    out.push_back(f);
  }
  EXPECT_EQ(at, wire.size());
  return out;
}

std::uint64_t seed_with_scale(std::uint64_t scale, std::uint64_t from = 1) {
  for (std::uint64_t seed = from | 1;; seed += 2) {
    if (PaddedWriter(PaddingType::Type2, seed).scale() == scale) return seed;
  }
}

std::size_t write_all(PaddedWriter& w, FakeSink& sink, const Bytes& in) {
  auto n = w.poll_write(sink, in, kPaddingNoWaker);
  EXPECT_TRUE(n && *n);
  return n && *n ? **n : 0;
}

TEST(PaddedWriter, LargeFirstWriteIsCappedAtOneFrame) {
  for (auto type : {PaddingType::Type1, PaddingType::Type2}) {
    PaddedWriter w(type, 0x1234567);
    FakeSink sink;
    EXPECT_EQ(write_all(w, sink, pattern(70000)), 32768u);
    const std::size_t header = type == PaddingType::Type1 ? 3 : 4;
    auto frames = frames_of(sink.bytes, header, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, 32768u);
    EXPECT_TRUE(
        std::equal(sink.bytes.begin() + header, sink.bytes.begin() + header + 32768, pattern(70000).begin()));
  }
}

TEST(PaddedWriter, PaddingLengthsFollowTheGenerator) {
  // Type 1: every frame's padding is the draw's top byte.
  {
    Draws d{0xfeed1};
    PaddedWriter w(PaddingType::Type1, 0xfeed1);
    FakeSink sink;
    for (int i = 0; i < 8; ++i) write_all(w, sink, pattern(100));
    for (const Frame& f : frames_of(sink.bytes, 3, 8)) EXPECT_EQ(f.padding, d.next() >> 56);
  }
  struct Case {
    std::uint64_t scale;
    std::size_t len;
    std::uint64_t (*expected)(std::uint64_t r);
  };
  const Case cases[] = {
      // h = 104 fits the 256 bucket; one draw in four moves it to 512, which the cap holds at 256.
      {1000, 100, [](std::uint64_t r) { return r % 4 == 0 ? 256 : 152 + ((r >> 8) % 64); }},
      // h = 204 fits 256 scaled to 204 exactly; the next bucket scales to 409.
      {800, 200,
       [](std::uint64_t r) {
         return r % 4 == 0 ? std::min<std::uint64_t>(256, 205 + ((r >> 8) % 64)) : (r >> 8) % 64;
       }},
      // Large payloads take no bucket.
      {1000, 7000, [](std::uint64_t r) { return r >> 56; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::uint64_t seed = 1;
    for (int round = 0; round < 40; ++round) {
      seed = seed_with_scale(c.scale, seed + 2);
      Draws d{seed};
      d.next();  // the scale
      PaddedWriter w(PaddingType::Type2, seed);
      FakeSink sink;
      EXPECT_EQ(write_all(w, sink, pattern(c.len)), c.len);
      auto frames = frames_of(sink.bytes, 4, 1);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].padding, c.expected(d.next()));
    }
  }
}

TEST(PaddedWriter, FirstThreeMediumWritesOfType2AreCut) {
  for (std::uint64_t seed = 3; seed < 200; seed += 2) {
    Draws d{seed};
    d.next();
    PaddedWriter w(PaddingType::Type2, seed);
    FakeSink sink;
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t cut = 35 + ((d.next() >> 40) % 31);
      d.next();
      const std::size_t n = write_all(w, sink, pattern(3000));
      EXPECT_EQ(n, 3000 * cut / 100);
      EXPECT_GE(n, 1050u);
      EXPECT_LE(n, 1950u);
    }
    EXPECT_EQ(write_all(w, sink, pattern(3000)), 3000u);
    // 2047 is below the cut range.
    PaddedWriter fresh(PaddingType::Type2, seed);
    EXPECT_EQ(write_all(fresh, sink, pattern(2047)), 2047u);
  }
}

TEST(PaddedWriter, EmptyWritesAreFramesAndTheNinthWritePassesThrough) {
  PaddedWriter w(PaddingType::Type1, 99);
  FakeSink sink;
  EXPECT_EQ(write_all(w, sink, {}), 0u);
  for (int i = 0; i < 7; ++i) write_all(w, sink, pattern(10));
  const auto frames = frames_of(sink.bytes, 3, 8);
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0].payload, 0u);
  const std::size_t framed = sink.bytes.size();
  EXPECT_EQ(write_all(w, sink, pattern(70000)), 70000u);
  EXPECT_EQ(sink.bytes.size(), framed + 70000);
  EXPECT_EQ(w.poll_write(sink, {}, kPaddingNoWaker).value().value(), 0u);
  EXPECT_EQ(sink.bytes.size(), framed + 70000);
}

TEST(PaddedWriter, HalfSentFrameIsFinishedByTheNextCall) {
  PaddedWriter w(PaddingType::Type2, 7);
  FakeSink sink;
  sink.allowance = 10;
  EXPECT_FALSE(w.poll_write(sink, pattern(500), kPaddingNoWaker).has_value());
  EXPECT_EQ(sink.bytes.size(), 10u);
  // The bytes of the finishing call are not looked at.
  sink.allowance = SIZE_MAX;
  EXPECT_EQ(w.poll_write(sink, pattern(3), kPaddingNoWaker).value().value(), 500u);
  auto frames = frames_of(sink.bytes, 4, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, 500u);
  EXPECT_EQ(w.frames_written(), 1u);

  // A sink that takes nothing: write-zero, and the frame stays pending for the flush.
  sink.take_zero = true;
  auto r = w.poll_write(sink, pattern(10), kPaddingNoWaker);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind(), kuvo_common::IoErrorKind::WriteZero);
  sink.take_zero = false;
  ASSERT_TRUE(w.poll_flush(sink, kPaddingNoWaker).value().has_value());
  EXPECT_EQ(frames_of(sink.bytes, 4, 2).size(), 2u);
}

Poll<std::size_t> read_into(PaddedReader& r, FakeSource& src, Bytes& out, std::size_t room = 65536) {
  Bytes buf(room);
  auto got = r.poll_read(src, buf, kPaddingNoWaker);
  if (got && *got) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got));
  return got;
}

TEST(PaddedReader, RoundTripsWhatTheWriterFramedForBothTypes) {
  for (auto type : {PaddingType::Type1, PaddingType::Type2}) {
    PaddedWriter w(type, 0xabcdef1);
    FakeSink sink;
    Bytes sent = pattern(200000), at_reader;
    std::size_t off = 0;
    while (off < sent.size())
      off += write_all(w, sink, Bytes(sent.begin() + off, sent.begin() + std::min(off + 9000, sent.size())));
    // Hand the wire to the reader in odd pieces with pauses between them.
    FakeSource src;
    for (std::size_t i = 0; i < sink.bytes.size(); i += 1237) {
      src.pieces.emplace_back(
          Bytes(sink.bytes.begin() + i, sink.bytes.begin() + std::min(i + 1237, sink.bytes.size())));
      src.pieces.emplace_back(NotReady{});
    }
    src.pieces.emplace_back(Eof{});
    PaddedReader r(type);
    for (;;) {
      auto got = read_into(r, src, at_reader, 5000);
      if (!got) continue;
      ASSERT_TRUE(*got);
      if (**got == 0) break;
    }
    EXPECT_EQ(at_reader, sent);
  }
}

TEST(PaddedReader, HeadersFramesAndEnds) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    Bytes expected;
    std::optional<kuvo_common::IoErrorKind> error;
  };
  Bytes eight_empty;  // eight header-only frames of type 1
  for (int i = 0; i < 8; ++i) eight_empty.insert(eight_empty.end(), {0, 0, 0});
  Bytes after = eight_empty;
  after.insert(after.end(), {0, 2, 0, 'x'});  // not a header any more
  const Case cases[] = {
      {"split header", {{0}, {3}, {1, 'a', 'b'}, {'c', 0}}, {'a', 'b', 'c'}, {}},
      {"end inside header", {{0, 3}}, {}, {}},
      {"end inside payload", {{0, 3, 0, 'a'}}, {'a'}, kuvo_common::IoErrorKind::UnexpectedEof},
      {"end inside padding", {{0, 1, 5, 'a', 0, 0}}, {'a'}, kuvo_common::IoErrorKind::UnexpectedEof},
      {"ninth frame position passes through", {after}, {0, 2, 0, 'x'}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    for (const Bytes& p : c.pieces) src.pieces.emplace_back(p);
    src.pieces.emplace_back(Eof{});
    PaddedReader r(PaddingType::Type1);
    Bytes out;
    std::optional<kuvo_common::IoErrorKind> error;
    for (;;) {
      auto got = read_into(r, src, out);
      ASSERT_TRUE(got);
      if (!*got) {
        error = got->error().kind();
        break;
      }
      if (**got == 0) break;
    }
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(error, c.error);
  }
}

TEST(PaddedReader, Type2HeaderCarriesATwoBytePadding) {
  FakeSource src;
  Bytes wire = {0, 1, 0x01, 0x02, 'z'};
  wire.resize(wire.size() + 0x102, 0xee);  // contents of padding are ignored
  wire.push_back('n');                     // next header starts: too short, end of stream
  src.pieces.emplace_back(wire);
  src.pieces.emplace_back(Eof{});
  PaddedReader r(PaddingType::Type2);
  Bytes out;
  EXPECT_EQ(read_into(r, src, out).value().value(), 1u);
  EXPECT_EQ(read_into(r, src, out).value().value(), 0u);
  EXPECT_EQ(out, Bytes{'z'});
}

}  // namespace
}  // namespace kuvo_transport::naive
