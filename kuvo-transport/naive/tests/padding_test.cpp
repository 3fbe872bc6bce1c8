// The padding codecs, and the naive stream's bytes driven through them.
#include "kuvo-transport/naive/padding.h"

#include <gtest/gtest.h>

#include <numeric>

#include "kuvo-transport/naive/padded_io.h"
#include "kuvo-transport/naive/tests/fake_poll_stream.h"

namespace kuvo_transport::naive {
namespace {

using testing::Eof;
using testing::FakeSink;
using testing::FakeSource;
using testing::NotReady;
using Bytes = std::vector<std::uint8_t>;

// Wakes nobody: the tests call again by themselves after a result that is not ready.
const Waker kPaddingNoWaker = [] {};

// The generator written out again, so that the expectations do not lean on the code.
struct Draws {
  // The seed, and then the running state. It must not be zero, since the shifts and XORs would
  // leave it at zero for good.
  std::uint64_t x;
  std::uint64_t next() {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // Only the returned value is multiplied. The state keeps the unmultiplied number, and the next
    // draw starts from that.
    return x * 0x2545F4914F6CDD1DULL;
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // Gives 1, 8, 15 and so on, repeating after 256 bytes, so lost or shifted bytes show up. A
  // longer pattern begins with the shorter ones, which lets a cut write be compared with the start
  // of its input.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

struct Frame {
  std::size_t payload;
  std::size_t padding;
};

// Splits what a writer sent into frames; checks that padding bytes are zeros.
std::vector<Frame> frames_of(const Bytes& wire, std::size_t header, std::size_t count) {
  // Takes whole frames from the front, with a header of 3 bytes for type 1 and 4 for type 2.
  // Lengths are big-endian: 0x80 0x00 is 32768.
  std::vector<Frame> out;
  std::size_t at = 0;
  while (out.size() < count && at + header <= wire.size()) {
    Frame f{std::size_t(wire[at] << 8 | wire[at + 1]),
            header == 3 ? std::size_t{wire[at + 2]} : std::size_t(wire[at + 2] << 8 | wire[at + 3])};
    at += header + f.payload;
    // Uses at(), so padding that is announced but missing throws instead of reading past the end.
    for (std::size_t i = 0; i < f.padding; ++i) EXPECT_EQ(wire.at(at + i), 0);
    at += f.padding;
    out.push_back(f);
  }
  // The frames asked for must use up the wire exactly. Bytes left over, or a header announcing
  // more payload than there is, fail here.
  EXPECT_EQ(at, wire.size());
  return out;
}

std::uint64_t seed_with_scale(std::uint64_t scale, std::uint64_t from = 1) {
  // Tries odd seeds only, which also rules out zero: a start of 4 becomes 5. There is no upper
  // limit, so the scale asked for must be one that some seed produces.
  for (std::uint64_t seed = from | 1;; seed += 2) {
    if (PaddedWriter(PaddingType::Type2, seed).scale() == scale) return seed;
  }
}

std::size_t write_all(PaddedWriter& w, FakeSink& sink, const Bytes& in) {
  auto n = write_padded(w, sink, in, kPaddingNoWaker);
  // Two layers are checked: the outer one is empty when the sink was not ready, the inner one
  // holds an error. Either fails the test without stopping it, and the count is then 0.
  EXPECT_TRUE(n && *n);
  return n && *n ? **n : 0;
}

TEST(PaddedWriter, LargeFirstWriteIsCappedAtOneFrame) {
  for (auto type : {PaddingType::Type1, PaddingType::Type2}) {
    PaddedWriter w(type, 0x1234567);
    FakeSink sink;
    // The writer takes 32768 of the 70000 bytes and reports that number; the caller has to offer
    // the rest again.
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
    // Started from the writer's own seed. Type 1 makes no draw for a scale, so the first draw
    // already belongs to the first frame.
    Draws d{0xfeed1};
    PaddedWriter w(PaddingType::Type1, 0xfeed1);
    FakeSink sink;
    for (int i = 0; i < 8; ++i) write_all(w, sink, pattern(100));
    for (const Frame& f : frames_of(sink.bytes, 3, 8)) EXPECT_EQ(f.padding, d.next() >> 56);
  }
  struct Case {
    std::uint64_t scale;
    std::size_t len;
    // Maps the draw used for the padding to the length expected in the header.
    std::uint64_t (*expected)(std::uint64_t r);
  };
  // The worked numbers for 100 bytes: the 4-byte header makes 104, and 256 less 104 leaves 152. A
  // spread of 0 to 63 is added, so the padding lies between 152 and 215.
  const Case cases[] = {
      // h = 104 fits the 256 bucket; one draw in four moves it to 512, which the cap holds at 256.
      {1000, 100, [](std::uint64_t r) { return r % 4 == 0 ? 256 : 152 + ((r >> 8) % 64); }},
      // h = 204 fits 256 scaled to 204 exactly; the next bucket scales to 409.
      {800, 200,
       [](std::uint64_t r) {
         // 512 scaled by 800 thousandths is 409, and 409 less 204 is 205. With the spread this
         // could reach 268, hence the cap at 256. In the other branch the bucket is already full,
         // so the spread of 0 to 63 is all there is.
         return r % 4 == 0 ? std::min<std::uint64_t>(256, 205 + ((r >> 8) % 64)) : (r >> 8) % 64;
       }},
      // Large payloads take no bucket.
      {1000, 7000, [](std::uint64_t r) { return r >> 56; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::uint64_t seed = 1;
    // Forty different seeds, so that the branch taken by one draw in four is very likely to come
    // up as well.
    for (int round = 0; round < 40; ++round) {
      // Starting two above the last seed moves on to the next odd number, so no round repeats a
      // seed.
      seed = seed_with_scale(c.scale, seed + 2);
      Draws d{seed};
      d.next();  // the scale
      PaddedWriter w(PaddingType::Type2, seed);
      FakeSink sink;
      EXPECT_EQ(write_all(w, sink, pattern(c.len)), c.len);
      auto frames = frames_of(sink.bytes, 4, 1);
      ASSERT_EQ(frames.size(), 1u);
      // The second draw decides the padding, because none of these three lengths is cut. A cut
      // would use up a draw first, as the next test shows.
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
      // Gives a percentage from 35 to 65. Of 3000 bytes that is 1050 to 1950, the limits checked
      // below.
      const std::uint64_t cut = 35 + ((d.next() >> 40) % 31);
      // The same write also draws for its padding. Skipping that draw keeps this generator in step
      // with the writer.
      d.next();
      const std::size_t n = write_all(w, sink, pattern(3000));
      EXPECT_EQ(n, 3000 * cut / 100);
      EXPECT_GE(n, 1050u);
      EXPECT_LE(n, 1950u);
    }
    EXPECT_EQ(write_all(w, sink, pattern(3000)), 3000u);
    // 2047 is below the cut range.
    PaddedWriter fresh(PaddingType::Type2, seed);
    // The sink now holds the frames of two writers. That does no harm here, since only the
    // returned counts are looked at.
    EXPECT_EQ(write_all(fresh, sink, pattern(2047)), 2047u);
  }
}

TEST(PaddedWriter, EmptyWritesAreFramesAndTheNinthWritePassesThrough) {
  PaddedWriter w(PaddingType::Type1, 99);
  FakeSink sink;
  EXPECT_EQ(write_all(w, sink, {}), 0u);
  // With the empty write before them these make eight frames, which use up the framing: an empty
  // write counts like any other.
  for (int i = 0; i < 7; ++i) write_all(w, sink, pattern(10));
  const auto frames = frames_of(sink.bytes, 3, 8);
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0].payload, 0u);
  const std::size_t framed = sink.bytes.size();
  // Taken whole, with neither a header nor the limit of 32768 that applies to a framed write.
  EXPECT_EQ(write_all(w, sink, pattern(70000)), 70000u);
  EXPECT_EQ(sink.bytes.size(), framed + 70000);
  // After the framing has ended, an empty write adds nothing to the wire, whereas the empty first
  // write produced a header.
  EXPECT_EQ(write_padded(w, sink, {}, kPaddingNoWaker).value().value(), 0u);
  EXPECT_EQ(sink.bytes.size(), framed + 70000);
}

TEST(PaddedWrite, HalfSentFrameIsFinishedByTheNextCall) {
  PaddedWriter w(PaddingType::Type2, 7);
  FakeSink sink;
  // The sink takes the 4 header bytes and 6 of the payload, then is not ready, so the writer is
  // left with a half-sent frame.
  sink.allowance = 10;
  EXPECT_FALSE(write_padded(w, sink, pattern(500), kPaddingNoWaker).has_value());
  EXPECT_EQ(sink.bytes.size(), 10u);
  // The bytes of the finishing call are not looked at.
  sink.allowance = SIZE_MAX;
  // The result is 500, the payload of the frame that was pending, and not 3. The three bytes
  // offered here are not framed, so a caller must go by the returned count.
  EXPECT_EQ(write_padded(w, sink, pattern(3), kPaddingNoWaker).value().value(), 500u);
  auto frames = frames_of(sink.bytes, 4, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, 500u);
  EXPECT_EQ(w.frames_written(), 1u);

  // A sink that takes nothing: write-zero, and the frame stays pending for the flush.
  sink.take_zero = true;
  auto r = write_padded(w, sink, pattern(10), kPaddingNoWaker);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind(), kuvo_common::IoErrorKind::WriteZero);
  sink.take_zero = false;
  // The frame of 10 bytes was built before the sink refused it. The flush sends it, and the wire
  // then holds two whole frames.
  ASSERT_TRUE(flush_padded(w, sink, kPaddingNoWaker).value().has_value());
  EXPECT_EQ(frames_of(sink.bytes, 4, 2).size(), 2u);
}

Poll<std::size_t> read_into(PaddedReader& r, FakeSource& src, Bytes& out, std::size_t room = 65536) {
  Bytes buf(room);
  auto got = read_padded(r, src, buf, kPaddingNoWaker);
  if (got && *got) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got));
  // An empty result means not ready, zero means the end of the stream, and in both cases nothing
  // has been added to the output.
  return got;
}

TEST(PaddedReader, RoundTripsWhatTheWriterFramedForBothTypes) {
  for (auto type : {PaddingType::Type1, PaddingType::Type2}) {
    PaddedWriter w(type, 0xabcdef1);
    FakeSink sink;
    // Long enough to cover both modes: eight writes of at most 9000 bytes carry no more than 72000
    // in frames, and the rest goes through raw.
    Bytes sent = pattern(200000), at_reader;
    std::size_t off = 0;
    while (off < sent.size())
      off += write_all(w, sink, Bytes(sent.begin() + off, sent.begin() + std::min(off + 9000, sent.size())));
    // Hand the wire to the reader in odd pieces with pauses between them.
    FakeSource src;
    // Pieces of 1237 bytes ignore the frame boundaries, so headers, payloads and padding can be
    // split between reads.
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
      // Zero is taken as the end, so the reader must not return it for a piece that held only
      // padding; the output would then come up short.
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
  // In the first case the header 0, 3, 1 arrives in three pieces and announces three payload bytes
  // and one of padding. An end inside a header counts as a normal end, while one inside payload or
  // padding is an error, reported after the bytes that did arrive.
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
      // The pieces contain no pause, so a result that is not ready would mean the reader stopped
      // although more input was there.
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
  // Payload length 1, then padding length 0x0102, which is 258. A reader taking only one byte for
  // the padding would find the payload in the wrong place.
  Bytes wire = {0, 1, 0x01, 0x02, 'z'};
  wire.resize(wire.size() + 0x102, 0xee);  // contents of padding are ignored
  wire.push_back('n');                     // next header starts: too short, end of stream
  src.pieces.emplace_back(wire);
  src.pieces.emplace_back(Eof{});
  PaddedReader r(PaddingType::Type2);
  Bytes out;
  EXPECT_EQ(read_into(r, src, out).value().value(), 1u);
  // This one read passes over the 258 padding bytes and the lone 'n', and reports the end without
  // an error.
  EXPECT_EQ(read_into(r, src, out).value().value(), 0u);
  EXPECT_EQ(out, Bytes{'z'});
}

// A wire of eight frames (empty ones, padding-only ones, padded payloads) and then bytes
// that would read as a header if framing went on past the eighth frame.
struct Wire {
  PaddingType type;
  Bytes bytes;
  // What the reader should give back: the payloads of the frames followed by the raw tail, without
  // headers or padding.
  Bytes payload;
};

Wire eight_frames_then_raw(PaddingType type) {
  // Pairs of payload and padding length, 15 and 12 bytes in total. With headers and the 7 raw
  // bytes the wire is 58 bytes long for type 1 and 66 for type 2.
  const std::size_t lengths[8][2] = {{0, 0}, {3, 2}, {0, 4}, {1, 0}, {5, 1}, {2, 3}, {0, 0}, {4, 2}};
  Wire w{type, {}, {}};
  // Payload bytes count up from 1 and are never zero, so a padding byte that slips through stands
  // out.
  std::uint8_t next = 1;
  for (const auto& [len, padding] : lengths) {
    w.bytes.insert(w.bytes.end(), {0, static_cast<std::uint8_t>(len)});
    // The high byte of the two-byte padding length; the lengths used here all fit in the low byte.
    if (type == PaddingType::Type2) w.bytes.push_back(0);
    w.bytes.push_back(static_cast<std::uint8_t>(padding));
    for (std::size_t i = 0; i < len; ++i, ++next) {
      w.bytes.push_back(next);
      w.payload.push_back(next);
    }
    w.bytes.insert(w.bytes.end(), padding, 0);
  }
  // Read as a header, this would announce two payload bytes and no padding, and the header bytes
  // would vanish from the output.
  const Bytes raw = {0, 2, 0, 0, 'r', 'a', 'w'};
  w.bytes.insert(w.bytes.end(), raw.begin(), raw.end());
  w.payload.insert(w.payload.end(), raw.begin(), raw.end());
  return w;
}

// What the reader makes of `pieces` handed to it in turn.
Bytes decode_pieces(PaddedReader& r, const std::vector<Bytes>& pieces) {
  Bytes out;
  // Each piece is copied because decode works in place: it moves the payload to the front and
  // returns its length. The position inside a frame is kept in the reader from one piece to the
  // next.
  for (Bytes piece : pieces) {
    const std::size_t n = r.decode(piece);
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

TEST(PaddedReaderCodec, FrameBoundariesSplitAtEveryByte) {
  for (auto type : {PaddingType::Type1, PaddingType::Type2}) {
    const Wire w = eight_frames_then_raw(type);
    for (std::size_t a = 0; a <= w.bytes.size(); ++a) {
      // Starting at a makes the middle piece empty at first, and the outer ones can be empty too.
      // For the 58 bytes of type 1 this gives 1770 pairs of cuts.
      for (std::size_t b = a; b <= w.bytes.size(); ++b) {
        SCOPED_TRACE(::testing::Message() << "type " << int(type) << " cut at " << a << " and " << b);
        PaddedReader r(type);
        const auto at = [&](std::size_t i) { return w.bytes.begin() + static_cast<std::ptrdiff_t>(i); };
        EXPECT_EQ(decode_pieces(r, {Bytes(at(0), at(a)), Bytes(at(a), at(b)), Bytes(at(b), w.bytes.end())}),
                  w.payload);
        EXPECT_FALSE(r.framing()) << "eight frames end the framing";
      }
    }
  }
}

TEST(PaddedReaderCodec, WhereTheStreamMayEnd) {
  struct Case {
    const char* name;
    Bytes arrived;
    bool may_end;
  };
  const Case cases[] = {
      {"nothing yet", {}, true},
      {"inside a header", {0, 3}, true},
      {"inside a payload", {0, 3, 0, 'a'}, false},
      {"inside the padding", {0, 1, 5, 'a', 0}, false},
      {"between frames", {0, 1, 1, 'a', 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaddedReader r(PaddingType::Type1);
    // A copy, since decode writes into the buffer it is given and the table is const.
    Bytes bytes = c.arrived;
    r.decode(bytes);
    EXPECT_EQ(r.may_end(), c.may_end);
  }
}

TEST(PaddedWriterCodec, AFrameSentInPiecesAndTheFrameCount) {
  PaddedWriter w(PaddingType::Type2, 11);
  for (std::uint64_t i = 0; i < kPaddedFrames; ++i) {
    ASSERT_TRUE(w.framing());
    ASSERT_TRUE(w.pending().empty());
    // From 100 bytes upwards, well below the lengths that type 2 cuts, so each frame takes its
    // whole input.
    const Bytes in = pattern(100 + i);
    EXPECT_EQ(w.frame(in), in.size());
    // Copied before anything is sent, because pending() shrinks with each call of sent().
    const Bytes frame(w.pending().begin(), w.pending().end());
    ASSERT_EQ(frames_of(frame, 4, 1).size(), 1u);
    // Sent a byte at a time: only the last byte finishes the frame.
    Bytes wire;
    for (std::size_t at = 0; at + 1 < frame.size(); ++at) {
      wire.push_back(w.pending().front());
      // No count is given until the frame is complete; the last byte then returns the payload's
      // length, not the frame's.
      EXPECT_EQ(w.sent(1), std::nullopt);
      // This matters for the last frame: if the framing ended when that frame was built, its
      // remaining bytes would still be waiting while new data passed through raw.
      EXPECT_TRUE(w.framing()) << "a pending frame keeps the framing";
    }
    wire.push_back(w.pending().front());
    EXPECT_EQ(w.sent(1), in.size());
    EXPECT_EQ(wire, frame);
    EXPECT_EQ(w.frames_written(), i + 1);
  }
  EXPECT_FALSE(w.framing()) << "the ninth write passes through";
  EXPECT_TRUE(w.pending().empty());
}

}  // namespace
}  // namespace kuvo_transport::naive
