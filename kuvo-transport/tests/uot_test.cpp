/*
 * Checks UDP-over-TCP framing in both directions against an in-memory stream, with no socket.
 * ScriptedStream replays prepared pieces to the reader and records writes in a vector the test
 * owns; association() wraps it in a UotAssociation, and run_coro drives the calls. The outgoing
 * tests compare recorded writes with hand-spelled frames, so both the bytes and the split into
 * writes count. The incoming tests feed encoded frames, whole or a byte at a time, and check the
 * datagram or the exact error. State left between calls on one association, such as the pending
 * header, is part of what is tested.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kuvo-transport/uot/uot_association.h"
#include "tests/lib/run_coro.h"

namespace kuvo_transport {
namespace {

using kuvo_common::EngineErrorKind;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
using kuvo_common::IpAddr;
using kuvo_common::parse_target_host;
using kuvo_common::TargetHost;
using kuvo_test::run_coro;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins byte runs in order, so an expected frame can be spelled as header, name, length and
// payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A peer that hands over its bytes in the given pieces (never more than a read asks
// for), then ends or fails; and that keeps every write apart.
class ScriptedStream final : public kuvo_common::runtime::ByteStream {
 public:
  // `writes` is borrowed: the tests declare the vector before the association, so it is destroyed
  // after the stream that points to it.
  ScriptedStream(std::deque<Bytes> pieces, std::vector<Bytes>* writes, std::optional<IoError> read_error)
      : pieces_(std::move(pieces)), writes_(writes), read_error_(std::move(read_error)) {}

  // Empty pieces are dropped first, because a read of zero bytes means the stream has ended.
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    // With the script used up, a configured error is reported; without one the read returns 0, an
    // orderly end. Both repeat on later reads.
    if (pieces_.empty()) {
      if (read_error_) co_return std::unexpected(*read_error_);
      co_return 0;
    }
    Bytes& piece = pieces_.front();
    // What does not fit the caller's span stays at the front of the piece for the next read: a
    // 3-byte piece read into 1 byte leaves 2.
    const std::size_t n = std::min(buffer.size(), piece.size());
    std::copy_n(piece.begin(), n, buffer.begin());
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, IoError>> write_some(
      std::span<const std::uint8_t> out) override {
    // One element per call is what lets a test count writes. The whole span is accepted, so the
    // association's write loop ends after one round.
    writes_->emplace_back(out.begin(), out.end());
    co_return out.size();
  }
  asio::awaitable<std::expected<void, IoError>> shutdown() override {
    co_return std::expected<void, IoError>{};
  }

 private:
  std::deque<Bytes> pieces_;
  std::vector<Bytes>* writes_;
  std::optional<IoError> read_error_;
};

// Leaving out `pieces` gives a peer that has nothing to say, which is enough for the sending
// tests.
UotAssociation association(UotVersion version, bool connect, TargetHost destination, std::uint16_t port,
                           std::vector<Bytes>* writes, std::deque<Bytes> pieces = {},
                           std::optional<IoError> read_error = std::nullopt) {
  return UotAssociation(std::make_unique<ScriptedStream>(std::move(pieces), writes, std::move(read_error)),
                        version, connect, std::move(destination), port);
}

const TargetHost kV4 = TargetHost(IpAddr::v4(1, 2, 3, 4));
const TargetHost kV6 = parse_target_host("2001:db8::1");
// The address of kV6 in network byte order, as it stands in both the SOCKS and the compact form.
const Bytes kV6Bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct Send {
  // Passed on for connected sessions too, where it must leave no trace in the frame.
  TargetHost target;
  std::uint16_t port;
  Bytes payload;
};

// Runs several sends through one association per case, so that the header shows up in the first
// write and in no later one.
TEST(UotFramesOut, EachSendIsOneWriteOfTheWholeFrame) {
  // Longer than a one-byte length can express, which forces the cut to 255 bytes.
  const std::string long_name(300, 'a');
  struct Case {
    const char* name;
    UotVersion version;
    bool connect;
    TargetHost destination;
    std::vector<Send> sends;
    // One element per send, in order; a frame split over two writes would make the lists differ.
    std::vector<Bytes> writes;
  };
  const std::vector<Case> cases = {
      {"v2 connected: header with the first frame, then length and payload only",
       UotVersion::V2,
       true,
       kV4,
       {{kV4, 53, bytes("ab")}, {parse_target_host("other.example"), 9, bytes("c")}},
       {cat({{1, 1, 1, 2, 3, 4, 0, 53}, {0, 2}, bytes("ab")}), cat({{0, 1}, bytes("c")})}},
      {"v2 unconnected: SOCKS-form header, compact address in every frame",
       UotVersion::V2,
       false,
       parse_target_host("dns.example"),
       {{kV4, 53, bytes("x")}, {kV6, 5353, bytes("y")}, {parse_target_host("Host.Example"), 1, {}}},
       {cat({{0, 3, 11}, bytes("dns.example"), {0, 53}, {0, 1, 2, 3, 4, 0, 53, 0, 1}, bytes("x")}),
        cat({{1}, kV6Bytes, {0x14, 0xe9, 0, 1}, bytes("y")}),
        cat({{2, 12}, bytes("host.example"), {0, 1, 0, 0}})}},
      {"v2 header with an IPv6 destination",
       UotVersion::V2,
       true,
       kV6,
       {{kV6, 443, {}}},
       {cat({{1, 4}, kV6Bytes, {0, 53}, {0, 0}})}},
      {"v1: no header, never connected, the address repeated",
       UotVersion::V1,
       true,
       kV4,
       {{kV4, 53, bytes("x")}, {kV4, 53, bytes("x")}},
       {cat({{0, 1, 2, 3, 4, 0, 53, 0, 1}, bytes("x")}), cat({{0, 1, 2, 3, 4, 0, 53, 0, 1}, bytes("x")})}},
      {"a 300-byte name goes as its first 255 bytes",
       UotVersion::V1,
       false,
       kV4,
       {{TargetHost(long_name), 80, bytes("z")}},
       {cat({{2, 255}, Bytes(255, 'a'), {0, 80, 0, 1}, bytes("z")})}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> writes;
    // The destination's port is 53 in all cases; a send's own port reaches the wire only when the
    // session is not connected.
    auto uot = association(c.version, c.connect, c.destination, 53, &writes);
    for (const auto& send : c.sends) {
      auto sent = run_coro(uot.send_to(send.target, send.port, send.payload));
      // A failed ASSERT leaves the whole test, since a missing write would make the comparison
      // below meaningless; the EXPECT after the loop lets the other cases run.
      ASSERT_TRUE(sent.has_value()) << c.name << ": " << fmt_engine_error(sent.error());
    }
    EXPECT_EQ(writes, c.writes) << c.name;
  }
}

// The size check must come before the pending header is consumed. Otherwise the refused send would
// use the header up and the next frame would go out without it.
TEST(UotFramesOut, LengthLimitLeavesTheStreamUntouched) {
  std::vector<Bytes> writes;
  auto uot = association(UotVersion::V2, true, kV4, 53, &writes);
  // One byte more than the two-byte length field can express.
  auto refused = run_coro(uot.send_to(kV4, 53, Bytes(65536, 7)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineErrorKind::Protocol);
  EXPECT_EQ(refused.error().detail(), "UoT: датаграмма больше 65535 байт");
  EXPECT_TRUE(writes.empty());

  // The header is still pending and goes with the largest frame there is.
  ASSERT_TRUE(run_coro(uot.send_to(kV4, 53, Bytes(65535, 7))).has_value());
  ASSERT_EQ(writes.size(), 1u);
  // Eight header bytes (flag, type, four address bytes, two port bytes), two length bytes and the
  // payload: 65545 in all.
  EXPECT_EQ(writes[0].size(), 8u + 2 + 65535);
  EXPECT_EQ(Bytes(writes[0].begin(), writes[0].begin() + 10), (Bytes{1, 1, 1, 2, 3, 4, 0, 53, 0xff, 0xff}));
}

// A frame from the node, read whole and byte by byte.
struct Incoming {
  const char* name;
  // When set, the stream starts at the length field, and the source must come out as the
  // association's own destination, kV4 port 53.
  bool connected;
  Bytes stream;
  // Size of the receive buffer, which is also the largest payload the read accepts.
  std::size_t buffer;
  // Either the datagram...
  std::optional<TargetHost> source;
  // The defaults let a successful row stop after its port, and a row for an empty datagram leave
  // out the payload.
  std::uint16_t port = 0;
  Bytes payload = {};
  // ...or the failure.
  EngineErrorKind kind = EngineErrorKind::Io;
  // Compared in full, and only when `source` is unset.
  std::string text = {};
};

// Rows with a source must succeed, the others must fail with the given kind and text. The
// end-of-stream rows cover two texts: "early eof" inside an address, name or payload, even before
// its first byte, and "unexpected end of file" at a type, port or length. The 100-byte payload is
// tried with buffers of 100 and 99 to pin both sides of the limit.
std::vector<Incoming> incoming_cases() {
  const Bytes v4_head = {0, 9, 8, 7, 6, 0x12, 0x34};
  return {
      {"IPv4 source", false, cat({v4_head, {0, 3}, bytes("abc")}), 99, TargetHost(IpAddr::v4(9, 8, 7, 6)),
       0x1234, bytes("abc")},
      {"IPv6 source", false, cat({{1}, kV6Bytes, {0, 53, 0, 1}, bytes("q")}), 99, kV6, 53, bytes("q")},
      {"name source, lower-cased", false, cat({{2, 11}, bytes("Example.COM"), {0, 80, 0, 0}}), 99,
       parse_target_host("example.com"), 80},
      {"a name that is an address", false, cat({{2, 7}, bytes("::ffff1"), {0, 80, 0, 0}}), 99,
       TargetHost(std::string("::ffff1")), 80},
      {"an IPv4 literal as a name", false, cat({{2, 8}, bytes("10.0.0.2"), {0, 80, 0, 0}}), 99,
       TargetHost(IpAddr::v4(10, 0, 0, 2)), 80},
      {"empty name", false, {2, 0, 0, 80, 0, 1, 'e'}, 99, TargetHost(std::string()), 80, bytes("e")},
      {"connected: from the destination", true, cat({{0, 2}, bytes("hi")}), 99, kV4, 53, bytes("hi")},
      {"empty datagram", true, {0, 0}, 0, kV4, 53},
      {"payload exactly the buffer", true, cat({{0, 100}, Bytes(100, 1)}), 100, kV4, 53, Bytes(100, 1)},
      {"unknown address type",
       false,
       {7, 1, 2, 3},
       99,
       {},
       0,
       {},
       EngineErrorKind::Protocol,
       "UoT: адрес вида 0x7"},
      {"unknown address type, two digits",
       false,
       {0xab},
       99,
       {},
       0,
       {},
       EngineErrorKind::Protocol,
       "UoT: адрес вида 0xab"},
      {"name not UTF-8",
       false,
       {2, 2, 0xff, 0xfe, 0, 1, 0, 0},
       99,
       {},
       0,
       {},
       EngineErrorKind::Protocol,
       "UoT: имя не UTF-8"},
      {"payload over the buffer",
       true,
       cat({{0, 100}, Bytes(100, 1)}),
       99,
       {},
       0,
       {},
       EngineErrorKind::Protocol,
       "UoT: датаграмма 100 байт не влезает в буфер 99"},
      {"end before the type", false, {}, 99, {}, 0, {}, EngineErrorKind::Io, "unexpected end of file"},
      {"end before the address", false, {0}, 99, {}, 0, {}, EngineErrorKind::Io, "early eof"},
      {"end inside the address", false, {1, 0x20, 0x01}, 99, {}, 0, {}, EngineErrorKind::Io, "early eof"},
      {"end before the name's length",
       false,
       {2},
       99,
       {},
       0,
       {},
       EngineErrorKind::Io,
       "unexpected end of file"},
      {"end inside the name", false, {2, 3, 'a', 'b'}, 99, {}, 0, {}, EngineErrorKind::Io, "early eof"},
      {"end inside the port",
       false,
       {0, 9, 8, 7, 6, 0},
       99,
       {},
       0,
       {},
       EngineErrorKind::Io,
       "unexpected end of file"},
      {"end inside the length",
       false,
       cat({v4_head, {0}}),
       99,
       {},
       0,
       {},
       EngineErrorKind::Io,
       "unexpected end of file"},
      {"connected: end before the length",
       true,
       {},
       99,
       {},
       0,
       {},
       EngineErrorKind::Io,
       "unexpected end of file"},
      {"end inside the payload", true, {0, 5, 'a', 'b'}, 99, {}, 0, {}, EngineErrorKind::Io, "early eof"},
  };
}

// An empty stream becomes one empty piece or no piece at all; ScriptedStream treats both as an
// immediate end.
std::deque<Bytes> split(const Bytes& stream, bool one_at_a_time) {
  if (!one_at_a_time) return {stream};
  std::deque<Bytes> pieces;
  for (auto b : stream) pieces.push_back({b});
  return pieces;
}

// Single-byte pieces make the reader resume in the middle of each longer field, so the outcome
// must not depend on how the stream is cut.
TEST(UotFramesIn, WholeAndByteByByte) {
  for (const auto& c : incoming_cases()) {
    for (const bool one_at_a_time : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_at_a_time ? ", byte by byte" : ", whole"));
      std::vector<Bytes> writes;
      auto uot = association(UotVersion::V2, c.connected, kV4, 53, &writes, split(c.stream, one_at_a_time));
      // The filler makes payload bytes that were never copied show up as a mismatch. The size is 0
      // in the empty-datagram row, which must still succeed.
      Bytes buffer(c.buffer, 0xee);
      auto got = run_coro(uot.recv_from(buffer));
      if (c.source) {
        ASSERT_TRUE(got.has_value()) << fmt_engine_error(got.error());
        EXPECT_EQ(got->source, *c.source);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)), c.payload);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().detail(), c.text);
        // The underlying I/O error is looked at only for the Io kind; the end of the stream must
        // stay recognisable by kind as well as by text.
        if (c.kind == EngineErrorKind::Io) {
          EXPECT_EQ(got.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
        }
      }
    }
  }
}

// One association reads all the frames, so a byte taken too many or too few by one read would
// garble the next.
TEST(UotFramesIn, BackToBackFramesStayApart) {
  // Three frames in one piece: each read takes exactly its own frame.
  const Bytes stream = cat({{0, 1, 2, 3, 4, 0, 1, 0, 2},
                            bytes("ab"),
                            {0, 1, 2, 3, 4, 0, 2, 0, 0},
                            {2, 1, 'n', 0, 3, 0, 1},
                            bytes("c")});
  std::vector<Bytes> writes;
  auto uot = association(UotVersion::V1, false, kV4, 53, &writes, {stream});
  // Larger than the payloads, so a reader that filled the buffer instead of stopping at the
  // frame's end would swallow the following frame.
  Bytes buffer(16);
  const std::vector<std::pair<std::uint16_t, Bytes>> expected = {{1, bytes("ab")}, {2, {}}, {3, bytes("c")}};
  for (const auto& [port, payload] : expected) {
    auto got = run_coro(uot.recv_from(buffer));
    ASSERT_TRUE(got.has_value()) << fmt_engine_error(got.error());
    EXPECT_EQ(got->port, port);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)), payload);
  }
  // An end exactly between two frames is reported as an error too, not as an empty datagram.
  auto end = run_coro(uot.recv_from(buffer));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().detail(), "unexpected end of file");
}

// The frame promises four payload bytes and delivers one before the reset. The stream's own error
// must come back, not an end-of-file error made up by the reader.
TEST(UotFramesIn, ReadErrorPassesThrough) {
  std::vector<Bytes> writes;
  const auto reset = IoError::of_kind(IoErrorKind::ConnectionReset);
  auto uot = association(UotVersion::V2, true, kV4, 53, &writes, {{0, 4, 'a'}}, reset);
  Bytes buffer(16);
  auto got = run_coro(uot.recv_from(buffer));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kuvo_common::EngineError::io(reset));
}

}  // namespace
}  // namespace kuvo_transport
