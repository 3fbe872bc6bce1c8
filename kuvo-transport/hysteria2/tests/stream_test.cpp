// hysteria2 TCP streams on a scripted connection: the request as written, the node's
// answer in every state and in every split, restrictions, a failed stream open, and
// what a dropped stream does to its halves.
#include "kuvo-transport/hysteria2/stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/varint.h"
#include "kuvo-transport/hysteria2/padding.h"
#include "kuvo-transport/hysteria2/tests/fake_link.h"

namespace kuvo_transport::hysteria2 {
namespace {

using kuvo_common::IoErrorKind;
using testing::Bytes;
using testing::FakeDialer;
using testing::FakeLink;

// Lays out a reply as the tests expect it to be read: status byte, message length, message,
// padding length, padding, then the flow's own bytes. Both lengths are varints, so reply(0, "ok",
// 300, "x") takes 1 + 1 + 2 + 2 + 300 + 1 = 307 bytes. The message goes in unchecked, which lets a
// case pass an over-long length or invalid UTF-8.
Bytes reply(std::uint8_t status, std::string_view message, std::size_t padding, std::string_view data = "") {
  Bytes out{status};
  kuvo_common::put_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  kuvo_common::put_varint(out, padding);
  out.resize(out.size() + padding, 'p');
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(TcpRequest, CarriesTheTargetAndPadding) {
  // The padding's length and content may differ from call to call, so one request would prove
  // little about the bounds; 200 of them give the extremes a chance to show.
  for (int i = 0; i < 200; ++i) {
    // The address as the target names it: 17 bytes.
    const std::string address =
        fmt::format("{}:{}", kuvo_common::parse_target_host("2001:db8::1").to_string(), 443);
    ASSERT_EQ(address, "[2001:db8::1]:443");
    const Bytes request = tcp_request(address);
    // The smallest request: two bytes of type, one of address length, 17 of address, two of
    // padding length and 64 of padding, 86 in all. The fixed offsets below rest on this check.
    ASSERT_GE(request.size(), 2u + 1 + 17 + 2 + 64);
    EXPECT_EQ(request[0], 0x44);
    EXPECT_EQ(request[1], 0x01);
    EXPECT_EQ(request[2], 17);
    EXPECT_EQ(std::string(request.begin() + 3, request.begin() + 20), address);
    // The padding length starts at 20, after the 3 leading bytes and the 17 of address. Values
    // from 64 to 511 need the two-byte varint form, so the padding itself starts at 22.
    auto length = kuvo_common::decode_varint(std::span(request).subspan(20));
    ASSERT_TRUE(length);
    EXPECT_EQ(length->length, 2u);
    EXPECT_GE(length->value, 64u);
    EXPECT_LT(length->value, 512u);
    const std::string padding(request.begin() + 22, request.end());
    EXPECT_EQ(padding.size(), length->value);
    EXPECT_EQ(padding.find_first_not_of(kPaddingAlphabet), std::string::npos);
  }
}

// Every answer, fed whole and one byte at a time: how it ends, what flow bytes follow
// and what restriction it leaves.
TEST(TcpReply, EveryAnswer) {
  // The limits are inclusive: a message of 2048 bytes and padding of 4096 pass, while one more of
  // either fails. An accepted reply sets the restriction, to 0 when its message names none; a
  // refusal changes it only when the message names one, so "busy" leaves the 7 in place.
  const struct {
    const char* what;
    Bytes bytes;
    ReplyState end;
    std::size_t flow = 0;  // bytes left for the flow
    std::string error = "";
    IoErrorKind kind = IoErrorKind::Other;
    kuvo_common::Restriction restriction = 7;  // 7: left as it was
  } cases[] = {
      {"accepted, nothing else", reply(0, "", 0), ReplyState::Relay, 0, "", IoErrorKind::Other, 0},
      {"accepted with data", reply(0, "", 0, "hello"), ReplyState::Relay, 5, "", IoErrorKind::Other, 0},
      {"accepted with message and padding", reply(0, "ok", 300, "x"), ReplyState::Relay, 1, "",
       IoErrorKind::Other, 0},
      {"longest message and padding", reply(0, std::string(2048, 'm'), 4096), ReplyState::Relay, 0, "",
       IoErrorKind::Other, 0},
      {"accepted quota", reply(0, "restricted:quota", 0), ReplyState::Relay, 0, "", IoErrorKind::Other, 4},
      {"message too long", reply(0, std::string(2049, 'm'), 0), ReplyState::Failed, 0,
       "hysteria2: негодная длина в ответе"},
      {"padding too long", reply(0, "", 4097), ReplyState::Failed, 0, "hysteria2: негодная длина в ответе"},
      {"refused expired", reply(1, "restricted:expired", 0), ReplyState::Failed, 0,
       "hysteria2: учётка ограничена (expired)", IoErrorKind::PermissionDenied, 1},
      {"refused busy", reply(1, "busy", 0), ReplyState::Failed, 0, "hysteria2: нода отказала: busy",
       IoErrorKind::ConnectionRefused},
      {"refused, bad utf-8", reply(2, "\xff", 0), ReplyState::Failed, 0,
       "hysteria2: нода отказала: \xef\xbf\xbd", IoErrorKind::ConnectionRefused},
  };
  // The split must not change the outcome, so both passes share the same expectations. Bytewise
  // feeding also cuts inside the two-byte varints and the message.
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (bytewise ? " bytewise" : ""));
      kuvo_common::set_restriction(7);
      TcpReply r;
      std::size_t flow = 0;
      std::optional<kuvo_common::IoError> error;
      // A whole reply is one step of its full size. No case is empty, since a reply has at least
      // its status byte, so the step can't be zero and the loop advances.
      const std::size_t step = bytewise ? 1 : c.bytes.size();
      for (std::size_t at = 0; at < c.bytes.size() && !error; at += step) {
        const auto piece = std::span(c.bytes).subspan(at, std::min(step, c.bytes.size() - at));
        // Once the reply is complete the parser is out of the path, and whole pieces count as flow
        // data without being fed to it.
        if (r.state() == ReplyState::Relay) {
          flow += piece.size();
          continue;
        }
        // The parser returns how many bytes it took, and the rest belong to the flow. For
        // "accepted with data" fed whole it takes 3 of 8 and leaves 5; bytewise it takes 1 three
        // times, and the last five pieces skip it.
        auto used = r.feed(piece);
        if (!used) {
          error = used.error();
          break;
        }
        flow += piece.size() - *used;
      }
      EXPECT_EQ(r.state(), c.end);
      EXPECT_EQ(flow, c.flow);
      EXPECT_EQ(error ? error->text() : "", c.error);
      if (error) {
        EXPECT_EQ(error->kind(), c.kind);
      }
      // The restriction is process-wide state rather than part of the parser, which is why it is
      // set to 7 before each case and read back here.
      EXPECT_EQ(kuvo_common::current_restriction(), c.restriction);
    }
  }
}

// Holding back the last of ten padding bytes shows that a message already read in full has no
// effect until the reply is complete.
TEST(TcpReply, RestrictionWaitsForThePaddingToEnd) {
  kuvo_common::set_restriction(0);
  TcpReply r;
  const Bytes bytes = reply(0, "restricted:quota", 10);
  ASSERT_TRUE(r.feed(std::span(bytes).first(bytes.size() - 1)));
  EXPECT_EQ(r.state(), ReplyState::Padding);
  EXPECT_EQ(kuvo_common::current_restriction(), 0);
  ASSERT_TRUE(r.feed(std::span(bytes).last(1)));
  EXPECT_EQ(kuvo_common::current_restriction(), 4);
}

// The client owns the dialer, and `dialer` is only a borrowed pointer for inspecting the links.
// The client is declared last and so lets go first, while the clock it was given still exists.
struct StreamTest : ::testing::Test {
  asio::io_context io;
  kuvo_common::runtime::ManualClock clock;
  kuvo_common::LogCapture log;
  FakeDialer* dialer = nullptr;
  std::shared_ptr<Hysteria2Client> client;

  void SetUp() override {
    kuvo_common::set_restriction(0);
    auto owned = std::make_unique<FakeDialer>(clock, [] {
      auto link = std::make_shared<FakeLink>();
      // Plays the node's side of authentication: once the request stream is finished, it gets an
      // HTTP/3 HEADERS frame (type 1) with status 233, Hysteria 2's sign of success, and then the
      // end of the stream.
      link->on_finish = [](FakeLink& l, std::uint64_t id) {
        Bytes h;
        const Bytes block = encode_header_block({{":status", "233"}});
        kuvo_common::put_varint(h, 1);
        kuvo_common::put_varint(h, block.size());
        h.insert(h.end(), block.begin(), block.end());
        l.push(id, h);
        l.end(id);
      };
      return link;
    });
    dialer = owned.get();
    client = std::make_shared<Hysteria2Client>(std::move(owned), AuthRequest{"pw", 0}, &clock);
  }

  // Polling runs only what is ready and doesn't block. An io_context that ran out of work stays
  // stopped, so each round needs restart(); several rounds let work posted from outside the last
  // poll go through too.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }

  // Runs a coroutine to its end and hands back its value. An exception inside the body is not
  // passed on: it leaves `out` empty and so ends in the same "did not end" as a hang.
  template <class T>
  T run(asio::awaitable<T> body) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T r) {
      if (!e) out = std::move(r);
    });
    settle();
    // A body that hangs fails here rather than hanging the test.
    if (!out) throw std::runtime_error("did not end");
    return std::move(*out);
  }

  // The first call also brings up and authenticates the connection, which uses stream 0. Flows on
  // that link then get 4, 8 and so on, the ids the tests look up.
  std::shared_ptr<Hysteria2Stream> open() {
    auto stream = run(open_hysteria2_stream(client, kuvo_common::parse_target_host("example.org"), 80));
    EXPECT_TRUE(stream) << stream.error().detail();
    return *stream;
  }

  // An empty string means the stream has ended, while a failure comes back as the error. `size`
  // caps one read, so a test can leave part of a chunk for the next.
  std::expected<std::string, kuvo_common::IoError> read(Hysteria2Stream& stream, std::size_t size = 4096) {
    Bytes buffer(size);
    auto n = run(stream.read_some(buffer));
    if (!n) return std::unexpected(n.error());
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
};

// No reply has been pushed when open() returns, so opening can't depend on one; the parser is
// still waiting for its status byte.
TEST_F(StreamTest, OpensWithoutWaitingForTheAnswer) {
  auto stream = open();
  FakeLink& link = *dialer->links.at(0);
  // Stream 0 carried the authentication; the flow's stream is the next one.
  const Bytes& request = link.streams.at(4).written;
  ASSERT_GT(request.size(), 3u);
  // The address follows two bytes of type and one of length, and "example.org:80" is 14 bytes
  // long.
  EXPECT_EQ(std::string(request.begin() + 3, request.begin() + 3 + 14), "example.org:80");
  EXPECT_EQ(stream->reply_state(), ReplyState::Status);
}

TEST_F(StreamTest, AnswerAndDataInOneReadThenRelay) {
  // Starts from a leftover restriction to show that an accepted reply without one clears it.
  kuvo_common::set_restriction(4);
  auto stream = open();
  FakeLink& link = *dialer->links.at(0);
  link.push(4, reply(0, "", 0, "hello world"));
  // The chunk holds the reply and eleven bytes of data. A read of five must leave " world" for the
  // next read instead of losing it with the chunk.
  EXPECT_EQ(read(*stream, 5).value(), "hello");
  EXPECT_EQ(kuvo_common::current_restriction(), 0);
  EXPECT_EQ(read(*stream).value(), " world");
  link.push(4, Bytes{'!'});
  EXPECT_EQ(read(*stream).value(), "!");
  ASSERT_TRUE(run(stream->write_some(Bytes{'u', 'p'})));
  EXPECT_EQ(link.streams.at(4).written.back(), 'p');
  link.end(4);
  EXPECT_EQ(read(*stream).value(), "");
}

// The reply arrives as 320 one-byte chunks, the last of them ending the padding with no data
// behind it. The read has to go on to the next chunk there, because returning zero bytes would
// look like the end of the stream.
TEST_F(StreamTest, AnswerOneByteAPieceAndPaddingEndingWithTheChunk) {
  auto stream = open();
  FakeLink& link = *dialer->links.at(0);
  for (std::uint8_t b : reply(0, "restricted:quota", 300)) link.push(4, Bytes{b});
  link.push(4, Bytes{'d', 'a', 't', 'a'});
  EXPECT_EQ(read(*stream).value(), "data");
  EXPECT_EQ(kuvo_common::current_restriction(), 4);
}

// Both cases run on the same link, so a refusal costs only its stream and the connection stays
// usable. The node's reason is reported once; later reads get the general "closed" error.
TEST_F(StreamTest, RefusalFailsTheFirstReadThenEveryOther) {
  const struct {
    Bytes answer;
    std::string first;
    kuvo_common::Restriction restriction;
  } cases[] = {
      {reply(1, "restricted:expired", 0), "hysteria2: учётка ограничена (expired)", 1},
      {reply(1, "busy", 0), "hysteria2: нода отказала: busy", 0},
  };
  std::uint64_t id = 4;  // the flows' streams after the authentication's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    kuvo_common::set_restriction(0);
    auto stream = open();
    dialer->links.at(0)->push(id, c.answer);
    // Client-opened bidirectional QUIC streams are numbered in steps of four.
    id += 4;
    EXPECT_EQ(read(*stream).error().text(), c.first);
    EXPECT_EQ(read(*stream).error().text(), "hysteria2: поток закрыт");
    EXPECT_EQ(read(*stream).error().kind(), IoErrorKind::ConnectionAborted);
    EXPECT_EQ(kuvo_common::current_restriction(), c.restriction);
  }
}

TEST_F(StreamTest, EndBeforeTheAnswer) {
  auto stream = open();
  FakeLink& link = *dialer->links.at(0);
  // Announces a message of five bytes but carries one, so the end falls inside the reply. That has
  // to be an error and not the empty read of a normal end.
  link.push(4, Bytes{0x00, 0x05, 'a'});
  link.end(4);
  auto first = read(*stream);
  EXPECT_EQ(first.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(first.error().text(), "hysteria2: нода закрыла поток без ответа");
  EXPECT_EQ(read(*stream).error().text(), "hysteria2: поток закрыт");
}

TEST_F(StreamTest, FailedOpenDropsTheConnectionAndTriesAFreshOne) {
  // Connecting first makes the link exist, so the failure can be planted before the flow opens its
  // stream.
  ASSERT_TRUE(run(client->connect()));
  FakeLink& first = *dialer->links.at(0);
  first.open_bi_failures = 1;
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_EQ(dialer->dials, 2);
  EXPECT_TRUE(first.closed);
  int info = 0;
  // Counts exact matches, so a missing line and a repeated one both fail the test.
  for (const auto& line : log.messages()) info += line == "hysteria2: поток не открылся (0): connection lost";
  EXPECT_EQ(info, 1);

  // Failing on the fresh connection too: the second failure's text.
  dialer->links.at(1)->open_bi_failures = 5;
  // With the dial failing as well, the retry never reaches a stream. The caller therefore sees the
  // dial's error and not the stream failure that led to it.
  dialer->script.error = DialError{true, "x"};
  auto failed = run(open_hysteria2_stream(client, kuvo_common::parse_target_host("example.org"), 80));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "hysteria2: QUIC не поднялся: x");
}

TEST_F(StreamTest, DroppedStreamResetsOnlyTheHalvesStillOpen) {
  {
    auto stream = open();
    // Neither half has ended yet, so the drop has to reset the sending one and stop the receiving
    // one.
    stream.reset();
    const auto& s = dialer->links.at(0)->streams.at(4);
    EXPECT_TRUE(s.reset);
    EXPECT_TRUE(s.stopped);
  }
  {
    auto stream = open();
    FakeLink& link = *dialer->links.at(0);
    bool ended = false;
    // run() needs a value to return and end_sending() has none, so completion is tracked with a
    // flag.
    asio::co_spawn(io, stream->end_sending(), [&](std::exception_ptr) { ended = true; });
    settle();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(link.streams.at(8).finished);
    link.push(8, reply(0, "", 0));
    link.end(8);
    // Reading up to the end closes the receiving half. The reply was complete, so the end gives an
    // empty read and no error.
    auto last = read(*stream);
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(*last, "");
    stream.reset();
    EXPECT_FALSE(link.streams.at(8).reset) << "a half-close is not a reset";
    EXPECT_FALSE(link.streams.at(8).stopped);
  }
}

}  // namespace
}  // namespace kuvo_transport::hysteria2
