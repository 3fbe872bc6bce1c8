// The remote exchange through a stand-in outbound on a manual clock: identifiers on the
// wire and back, repeats, the shared session and its breaks, TCP for truncated answers.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-net/dns/remote.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-net/dns/tests/manual_runner.h"
#include "kuvo-net/dns/tests/wire.h"
#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using testing::Wire;
using namespace std::chrono_literals;
namespace rt = kuvo_common::runtime;
using Instant = rt::Clock::Instant;

const SocketAddr kServer{IpAddr::v4(10, 0, 0, 53), 53};

// The log texts expected below contain this error's wording and number, so changing the errno
// means changing them as well.
EngineError broken_pipe() { return EngineError::io(IoError::from_errno(EPIPE)); }

// An answer to `query` (its own id and question) with one A record.
Bytes answer_for(ByteView query, std::uint8_t last_octet, bool truncated = false) {
  // The parse result is used unchecked, so the query has to be well formed. Pass the bytes seen on
  // the wire to get the wire identifier, or the caller's query to get the answer the caller should
  // receive.
  const auto q = parse_dns_question(query);
  Wire w;
  // The two flag values differ only in bit 0x0200, the truncation bit of a DNS header.
  w.header(q->id, truncated ? 0x8380 : 0x8180, 1, 1).name(q->name).u16(q->qtype).u16(q->qclass);
  w.record(1, 30, {10, 9, 9, last_octet});
  return w.bytes;
}

// What the outbound sees and does. Datagrams sent are recorded with their time; replies
// are pushed by the test into the current session's receive queue.
struct Node {
  explicit Node(std::shared_ptr<rt::ManualClock> c) : clock(std::move(c)) {}
  std::shared_ptr<rt::ManualClock> clock;
  struct Sent {
    Instant at;
    Bytes payload;
    SocketAddr target;
  };
  // Holds successful sends only. A send that fails through sends_to_fail leaves no entry, which
  // keeps indexes equal to the order of datagrams that really went out.
  std::vector<Sent> sent;
  int opens = 0;
  int sends_to_fail = 0;  // the next sends fail with a broken pipe
  std::optional<EngineError> open_error;
  // Replaced at each open, so reply() reaches the newest session. It stays set after
  // end_session(), although the channel is closed by then.
  std::optional<rt::Sender<Bytes>> session;  // the current association's receive side

  // TCP: what a connection answers (length-prefixed bytes), or a connect error; a
  // connection with no bytes scripted never answers.
  std::optional<EngineError> connect_error;
  // Copied into each stream when it connects, so it has to be set before the truncated reply is
  // delivered.
  Bytes tcp_reply;
  std::vector<Bytes> tcp_written;

  // A failed assertion here leaves only this function and the test goes on, so a later check may
  // fail as a consequence.
  void reply(Bytes datagram) { ASSERT_TRUE(session && session->try_send(std::move(datagram))); }
  void end_session() {
    if (session) session->close();
  }
};

class StandInAssociation final : public DnsAssociation {
 public:
  StandInAssociation(Node& node, rt::Receiver<Bytes> rx) : node_(node), rx_(std::move(rx)) {}
  asio::awaitable<EngineResult<void>> send_to(std::span<const std::uint8_t> payload,
                                              SocketAddr target) override {
    // Each failure uses up one count, whichever session sends. With 1, the retry succeeds; with 2,
    // the retry fails as well.
    if (node_.sends_to_fail > 0) {
      --node_.sends_to_fail;
      co_return std::unexpected(broken_pipe());
    }
    // The payload is copied because the span covers a buffer owned by the caller, and tests read
    // the entry long after the send has returned.
    node_.sent.push_back({node_.clock->now(), Bytes(payload.begin(), payload.end()), target});
    co_return EngineResult<void>{};
  }
  asio::awaitable<EngineResult<std::size_t>> recv_from(std::span<std::uint8_t> buffer) override {
    // Waits until the test pushes a datagram. An empty result means the sender was closed, which
    // is reported as a connection reset, so end_session() looks like a broken tunnel.
    auto datagram = co_await rx_.recv();
    if (!datagram) co_return std::unexpected(EngineError::io(IoError::from_errno(ECONNRESET)));
    // As with a real datagram socket, whatever does not fit the buffer is dropped.
    const std::size_t n = std::min(datagram->size(), buffer.size());
    std::copy_n(datagram->begin(), n, buffer.begin());
    co_return n;
  }

 private:
  Node& node_;
  rt::Receiver<Bytes> rx_;
};

class StandInStream final : public DnsStream {
 public:
  explicit StandInStream(Node& node) : node_(node), unread_(node.tcp_reply.begin(), node.tcp_reply.end()) {}
  asio::awaitable<EngineResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    // One entry per call. The TCP test expects exactly one, so the length prefix and the query
    // have to go out in a single write.
    node_.tcp_written.emplace_back(bytes.begin(), bytes.end());
    co_return EngineResult<void>{};
  }
  asio::awaitable<EngineResult<void>> read_exact(std::span<std::uint8_t> buffer) override {
    // This also applies once the scripted bytes are used up: a further read hangs for an hour of
    // manual time instead of reporting the end of the stream.
    if (unread_.empty()) {
      co_await node_.clock->sleep_until(node_.clock->now() + 1h);  // a silent peer
    }
    // Checked before anything is taken, so a short read fails without consuming bytes.
    if (unread_.size() < buffer.size())
      co_return std::unexpected(EngineError::io(IoError::of_kind(kuvo_common::IoErrorKind::UnexpectedEof)));
    for (auto& b : buffer) {
      b = unread_.front();
      unread_.pop_front();
    }
    co_return EngineResult<void>{};
  }

 private:
  Node& node_;
  std::deque<std::uint8_t> unread_;
};

class StandInDetour final : public DnsDetour {
 public:
  explicit StandInDetour(Node& node) : node_(node) {}
  asio::awaitable<EngineResult<std::shared_ptr<DnsAssociation>>> open_udp(SocketAddr server) override {
    EXPECT_EQ(server, kServer);
    // Counted before the error check, so failed attempts to open are included.
    ++node_.opens;
    if (node_.open_error) co_return std::unexpected(*node_.open_error);
    // The test keeps the sending end through the node and the association owns the receiving end.
    // At most 16 unread replies fit, and after that reply() fails its assertion.
    auto [tx, rx] = rt::channel<Bytes>(16);
    node_.session.emplace(std::move(tx));
    co_return std::make_shared<StandInAssociation>(node_, std::move(rx));
  }
  asio::awaitable<EngineResult<std::unique_ptr<DnsStream>>> connect_tcp(SocketAddr server) override {
    EXPECT_EQ(server, kServer);
    if (node_.connect_error) co_return std::unexpected(*node_.connect_error);
    co_return std::make_unique<StandInStream>(node_);
  }

 private:
  Node& node_;
};

// The order of members is the order of dependence: the node uses the runner's clock and the
// resolver's detour refers to the node. Reordering them would leave references to objects not yet
// built or already gone.
struct RemoteFixture {
  testing::ManualRunner run;
  Node node{run.clock};
  RemoteResolver remote{std::make_shared<StandInDetour>(node), kServer, run.clock};

  // A deque because adding at the end leaves references to existing elements valid. In a vector, a
  // second ask() could move the query that a running exchange still refers to.
  std::deque<Bytes> queries;  // alive while their exchanges run

  std::future<EngineResult<Bytes>> ask(const Bytes& query) {
    return run.start(exchange_remote(remote, queries.emplace_back(query)));
  }
  // The query's identifier on the wire, as the node saw it.
  std::uint16_t wire_id(std::size_t nth) const { return message_id(node.sent.at(nth).payload); }
};

// After one query, a second one opens the node's second association and is answered.
void second_query_is_answered_on_a_new_session(RemoteFixture& f) {
  // Expects exactly one datagram sent and one session opened before. The caller must have broken
  // that session, or arranged for its next send to fail.
  auto second = f.ask(Wire::query(2, "two.example", 1).bytes);
  f.run.settle();
  EXPECT_EQ(f.node.opens, 2);
  ASSERT_EQ(f.node.sent.size(), 2u);
  f.node.reply(answer_for(f.node.sent[1].payload, 2));
  f.run.settle();
  ASSERT_TRUE(testing::ManualRunner::ready(second));
  EXPECT_TRUE(second.get());
}

// Narrows the captured log to the lines a test is about, so that unrelated messages do not break
// exact comparisons.
std::vector<std::string> lines_with(const kuvo_common::LogCapture& log, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    if (m.find(part) != std::string::npos) out.push_back(m);
  return out;
}

TEST(RemoteExchange, EachQueryGetsItsOwnIdentifierOnTheWireAndItsOwnAnswerBack) {
  RemoteFixture f;
  // Both callers use identifier 0x4242 on purpose. If it went out unchanged, the two replies could
  // not be told apart by identifier.
  const Bytes a = Wire::query(0x4242, "a.example", 1).bytes;
  const Bytes b = Wire::query(0x4242, "b.example", 1).bytes;
  auto fa = f.ask(a);
  auto fb = f.ask(b);
  f.run.settle();
  ASSERT_EQ(f.node.sent.size(), 2u);
  EXPECT_EQ(f.node.opens, 1) << "one session for every query";
  EXPECT_EQ(f.wire_id(0), 1) << "the counter starts at 1";
  EXPECT_EQ(f.wire_id(1), 2);
  EXPECT_EQ(f.node.sent[0].target, kServer);
  // Apart from the identifier the query goes out as the caller wrote it.
  EXPECT_TRUE(std::equal(a.begin() + 2, a.end(), f.node.sent[0].payload.begin() + 2));

  // Replies in the other order, each with the wire identifier of its query.
  f.node.reply(answer_for(f.node.sent[1].payload, 2));
  f.node.reply(answer_for(f.node.sent[0].payload, 1));
  f.run.settle();
  ASSERT_TRUE(testing::ManualRunner::ready(fa) && testing::ManualRunner::ready(fb));
  const auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra && rb);
  // Built from the callers' queries, so these carry 0x4242, while the replies above carried 2 and
  // 1. Equality proves that the identifier was put back.
  Bytes expected_a = answer_for(a, 1), expected_b = answer_for(b, 2);
  EXPECT_EQ(*ra, expected_a) << "the caller's identifier is back, the rest as received";
  EXPECT_EQ(*rb, expected_b);
}

TEST(RemoteExchange, RepeatsAtSevenTenthsAndNineteenTenthsThenGivesUpAtFour) {
  {
    // A reply after 0.8 s answers although the query went out twice.
    RemoteFixture f;
    const Bytes q = Wire::query(7, "late.example", 1).bytes;
    const Instant t0 = f.run.clock->now();
    auto result = f.ask(q);
    // 800 ms falls between the repeats at 700 and 1900 ms, so exactly two datagrams have been
    // sent.
    f.run.advance_to(t0 + 800ms);
    ASSERT_EQ(f.node.sent.size(), 2u);
    EXPECT_EQ(f.node.sent[1].at - t0, 700ms);
    EXPECT_EQ(f.node.sent[1].payload, f.node.sent[0].payload) << "the same identifier again";
    f.node.reply(answer_for(f.node.sent[0].payload, 8));
    f.run.settle();
    ASSERT_TRUE(testing::ManualRunner::ready(result));
    EXPECT_EQ(*result.get(), answer_for(q, 8));
  }
  {
    RemoteFixture f;
    const Instant t0 = f.run.clock->now();
    auto result = f.ask(Wire::query(7, "silent.example", 1).bytes);
    f.run.run_until(result);
    std::vector<std::chrono::steady_clock::duration> times;
    for (const auto& s : f.node.sent) times.push_back(s.at - t0);
    // After the third send at 1900 ms there are 2100 ms left until the exchange gives up at 4 s,
    // and no further repeat is made in that time.
    EXPECT_EQ(times, (std::vector<std::chrono::steady_clock::duration>{0ms, 700ms, 1900ms}));
    EXPECT_EQ(f.run.clock->now() - t0, 4s);
    const auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::timeout(text::kRemoteTimeout));

    // A reply after the deadline finds no one waiting; the next query is unaffected.
    f.node.reply(answer_for(f.node.sent[0].payload, 1));
    auto next = f.ask(Wire::query(8, "next.example", 1).bytes);
    f.run.settle();
    f.node.reply(answer_for(f.node.sent.back().payload, 2));
    f.run.settle();
    ASSERT_TRUE(testing::ManualRunner::ready(next));
    // The late reply ends in 1 and the right one in 2, so the address shows which of them reached
    // the caller.
    EXPECT_EQ(parse_dns_answer(*next.get())->addresses, std::vector<IpAddr>{IpAddr::v4(10, 9, 9, 2)});
  }
}

TEST(RemoteExchange, BrokenSessionIsReopenedOnTheSecondAttempt) {
  kuvo_common::LogCapture log;
  RemoteFixture f;
  auto first = f.ask(Wire::query(1, "one.example", 1).bytes);
  f.run.settle();
  // The first query is fully answered, so the session is open and idle when its next send fails.
  f.node.reply(answer_for(f.node.sent[0].payload, 1));
  f.run.settle();
  ASSERT_TRUE(first.get());

  // One failure breaks the old session, and the second attempt opens another. The failed send is
  // not recorded, so the helper still finds two datagrams.
  f.node.sends_to_fail = 1;
  second_query_is_answered_on_a_new_session(f);
  EXPECT_EQ(lines_with(log, "сессия оборвалась"),
            std::vector<std::string>{"DNS: сессия оборвалась (0): ввод-вывод: Broken pipe (os error 32)"});
}

TEST(RemoteExchange, SessionFailures) {
  struct Case {
    std::string what;
    int sends_to_fail;
    std::optional<EngineError> open_error;
    EngineError error;
  };
  // In the first case the send fails on the first session and again on its replacement, which ends
  // in a general error. In the second the detour refuses to open, and its own error reaches the
  // caller unchanged.
  const Case cases[] = {
      {"both attempts fail", 2, std::nullopt, EngineError::resolve(text::kSessionNotOpened)},
      {"the outbound cannot open an association", 0, EngineError::refused_by_rule(),
       EngineError::refused_by_rule()},
  };
  for (const auto& c : cases) {
    RemoteFixture f;
    f.node.sends_to_fail = c.sends_to_fail;
    f.node.open_error = c.open_error;
    auto result = f.ask(Wire::query(1, "x.example", 1).bytes);
    f.run.run_until(result);
    const auto r = result.get();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }

  // The session's reader ends while a query waits: the waiter fails at once.
  kuvo_common::LogCapture log;
  RemoteFixture f;
  const Instant t0 = f.run.clock->now();
  auto result = f.ask(Wire::query(1, "x.example", 1).bytes);
  f.run.settle();
  // Closing the channel ends the pending receive with a reset, which has to reach the waiting
  // query. The clock check below shows that it does not sit out its repeats or the 4 s limit.
  f.node.end_session();
  f.run.settle();
  ASSERT_TRUE(testing::ManualRunner::ready(result));
  EXPECT_EQ(f.run.clock->now(), t0);
  EXPECT_EQ(result.get().error(), EngineError::resolve(text::kSessionClosed));
  // The capture was created after the loop of cases, so it holds only this session's messages.
  EXPECT_EQ(lines_with(log, "чтение из туннеля").size(), 1u);
}

TEST(RemoteExchange, AfterTheReaderEndsTheNextQueryOpensANewSession) {
  RemoteFixture f;
  auto first = f.ask(Wire::query(1, "one.example", 1).bytes);
  f.run.settle();
  // Here no send fails: the session is lost on its reading side. The next query has to notice this
  // before sending and open a new session.
  f.node.end_session();  // the node closes the stream under a waiting query
  f.run.settle();
  ASSERT_TRUE(testing::ManualRunner::ready(first));
  EXPECT_FALSE(first.get());

  second_query_is_answered_on_a_new_session(f);
}

TEST(RemoteExchange, TruncatedAnswerIsFetchedOverTcp) {
  const Bytes query = Wire::query(0x5151, "big.example", 1).bytes;
  // DNS over TCP puts the message length in front as two bytes, high byte first. A 300-byte
  // message gets 1 and 44, since 1 * 256 + 44 = 300.
  auto framed = [](Bytes message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
  };
  // The query as the node should see it: the caller's 0x5151 replaced by 1, the first identifier a
  // new resolver hands out.
  Bytes wire_query = query;
  wire_query[0] = 0;
  wire_query[1] = 1;  // the first identifier of a fresh resolver
  Bytes foreign = answer_for(wire_query, 77);
  // Changes the identifier from 1 to 9 and nothing else, so the identifier alone must be enough to
  // reject the answer.
  foreign[1] = 9;

  struct Case {
    std::string what;
    std::optional<EngineError> connect_error;
    Bytes tcp_reply;
    std::uint8_t answer_octet;       // which answer the caller gets: 77 over TCP, 1 the truncated one
    std::string log_line;            // the TCP failure line, if any
    std::chrono::milliseconds took;  // after the UDP reply
  };
  // Only the first case succeeds over TCP. In the others the caller still gets the truncated
  // answer and the log says why. An empty reply without a connect error makes the stream silent,
  // which costs 2000 ms.
  const Case cases[] = {
      {"full answer over TCP", std::nullopt, framed(answer_for(wire_query, 77)), 77, "", 0ms},
      {"connect fails",
       broken_pipe(),
       {},
       1,
       "DNS: удалённый резолвер по TCP: ввод-вывод: Broken pipe (os error 32)",
       0ms},
      {"answer of another query", std::nullopt, framed(foreign), 1,
       "DNS: удалённый резолвер по TCP: протокол: DNS: по TCP пришёл чужой ответ", 0ms},
      {"shorter than a header", std::nullopt, framed(Bytes(11, 0)), 1,
       "DNS: удалённый резолвер по TCP: протокол: DNS: по TCP пришло меньше заголовка", 0ms},
      {"silent stream",
       std::nullopt,
       {},
       1,
       "DNS: удалённый резолвер по TCP: вышло время: DNS: удалённый резолвер молчит по TCP",
       2000ms},
  };
  for (const auto& c : cases) {
    kuvo_common::LogCapture log;
    RemoteFixture f;
    f.node.connect_error = c.connect_error;
    f.node.tcp_reply = c.tcp_reply;
    auto result = f.ask(query);
    f.run.settle();
    // The TCP replies above were built for identifier 1, so the cases mean something only if the
    // UDP query used it too.
    ASSERT_EQ(f.wire_id(0), 1) << c.what;
    const Instant replied = f.run.clock->now();
    // This answer ends in 1 and the one over TCP in 77, so the address tells which of them the
    // caller received.
    f.node.reply(answer_for(f.node.sent[0].payload, 1, /*truncated=*/true));
    f.run.run_until(result);
    const auto r = result.get();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(message_id(*r), 0x5151) << c.what;
    EXPECT_EQ(parse_dns_answer(*r)->addresses, std::vector<IpAddr>{IpAddr::v4(10, 9, 9, c.answer_octet)})
        << c.what;
    EXPECT_EQ(f.run.clock->now() - replied, c.took) << c.what;
    // Without a connection there is no stream to write to, so nothing is recorded in that case.
    if (!c.connect_error) {
      ASSERT_EQ(f.node.tcp_written.size(), 1u) << c.what;
      EXPECT_EQ(f.node.tcp_written[0], framed(wire_query)) << c.what << ": length and the wire query";
    }
    const auto lines = lines_with(log, "по TCP");
    // Compares the whole list, so a successful fetch must log nothing about TCP and a failed one
    // exactly one line.
    EXPECT_EQ(lines, c.log_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log_line})
        << c.what;
  }
}

TEST(RemoteExchange, RemoteRuleAsksThroughTheNodeAndCaches) {
  kuvo_common::LogCapture log;
  RemoteFixture f;
  DnsResolver resolver;
  resolver.network = std::make_shared<NetworkResolvers>(std::vector<SocketAddr>{}, std::vector<SocketAddr>{},
                                                        f.run.clock);  // never asked
  // The fixture owns the resolver, so the shared pointer gets a deleter that does nothing. This
  // works because the DnsResolver is declared after the fixture and is destroyed first.
  resolver.remote = std::shared_ptr<RemoteResolver>(&f.remote, [](RemoteResolver*) {});
  resolver.final_kind = DnsServerKind::Remote;

  const Bytes query = Wire::query(0x0A0B, "far.example", 1).bytes;
  const Bytes gone = Wire::query(1, "gone.example", 1).bytes;
  auto answer = f.run.start(handle_dns_query(resolver, query, std::nullopt, nullptr));
  f.run.settle();
  ASSERT_EQ(f.node.sent.size(), 1u);
  f.node.reply(answer_for(f.node.sent[0].payload, 4));
  f.run.run_until(answer);
  ASSERT_TRUE(answer.get());
  EXPECT_EQ(lines_with(log, "far.example"),
            std::vector<std::string>{"DNS far.example (через туннель) → [10.9.9.4]"});

  auto again = f.run.start(handle_dns_query(resolver, query, std::nullopt, nullptr));
  f.run.run_until(again);
  EXPECT_TRUE(again.get());
  // The node has still seen one datagram, so the second answer did not come through the tunnel.
  EXPECT_EQ(f.node.sent.size(), 1u) << "answered from the cache";

  // An upstream failure is logged with the kind's name and reaches the caller.
  auto failed = f.run.start(handle_dns_query(resolver, gone, std::nullopt, nullptr));
  // Nobody replies to this query, so the clock runs to the remote exchange's 4 s limit and the
  // timeout is what gets logged.
  f.run.run_until(failed);
  ASSERT_FALSE(failed.get());
  EXPECT_EQ(
      lines_with(log, "gone.example"),
      std::vector<std::string>{
          "DNS: gone.example: не ответил резолвер Remote: вышло время: DNS: удалённый резолвер молчит"});
}

}  // namespace
}  // namespace kuvo_net::dns
