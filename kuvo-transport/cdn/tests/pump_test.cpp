// The session pump on a manual clock, with the uploader and downloader queues driven by
// the test and a node that opens the engine's records: when records leave, what they
// carry, acknowledgements, the key change, reordering and the ways the pump ends.
#include "kuvo-transport/cdn/pump.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>

#include "kuvo-common/log_capture.h"
#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/tests/test_node.h"

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::EngineResult;
using kuvo_common::runtime::ManualClock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;
using testing::as_bytes;
using testing::TestNode;

// One record as the node saw it: when settle() collected it, its size on the wire, and its opened
// content. The helpers read the plaintext header, so they need a plaintext of at least
// kPlaintextHeaderLength bytes. The time is exact because the clock stands still while settle()
// runs.
struct Sent {
  Ms at;  // since the pump started
  std::size_t size;
  OpenedRecord record;

  // The data length is the first two plaintext bytes, high byte first: 0x40 0x00 gives 16384.
  std::uint16_t data_length() const {
    return static_cast<std::uint16_t>(record.plaintext()[0] << 8 | record.plaintext()[1]);
  }
  // Whatever follows the header and the data is padding. The subtraction is unsigned, so it relies
  // on a data length that fits the record.
  std::size_t padding() const { return record.plaintext().size() - kPlaintextHeaderLength - data_length(); }
  std::uint64_t ack() const { return *plaintext_acknowledgement(record.plaintext()); }
};

// The pump with its queues, its channel stream and the node, on one io_context.
class PumpBench {
 public:
  // Builds both ends from one seed: the engine session gets the node's static public key, and the
  // node gets the session id and the engine's ephemeral public key, so the two hold matching keys.
  // The last settle() runs the pump up to its first wait, so a test starts with an idle pump at
  // time zero.
  explicit PumpBench(CdnCipher cipher = CdnCipher::Aes256Gcm) {
    const CdnSessionSeed seed = testing::test_seed(cipher);
    session->state =
        std::move(*make_cdn_session(node.static_key.public_key, ShapingSettings{}, seed, clock.now()));
    node.agree(seed.session_id, seed.ephemeral.public_key, cipher);
    auto [app_end, pump_end] = make_byte_pipe();
    app = std::move(app_end);
    auto [up_tx, up_rx] = kuvo_common::runtime::channel<SharedRecord>(kUploadQueueCapacity);
    auto [down_tx, down_rx] =
        kuvo_common::runtime::channel<std::vector<std::uint8_t>>(kDownloadQueueCapacity);
    uploads.emplace(std::move(up_rx));
    downloads.emplace(std::move(down_tx));
    // Taken before the pump is spawned, so that elapsed() counts from the pump's start.
    start_ = clock.now();
    auto pump = cdn_pump(std::move(pump_end), session, std::move(up_tx), std::move(down_rx), clock);
    // An exception, such as the one from a cancelled pump, leaves result empty. To the tests that
    // looks the same as a pump that still runs.
    auto done = [this](std::exception_ptr error, EngineResult<void> r) {
      if (!error) result = std::move(r);
    };
    asio::co_spawn(io, std::move(pump), asio::bind_cancellation_slot(stop_.slot(), std::move(done)));
    settle();
  }
  // A pump still running is cancelled, as its task would be, so that nothing outlives the test.
  ~PumpBench() {
    // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by
    // default. The settle() after it gives the coroutine its turn to unwind while the clock and
    // the session still exist.
    if (!result) stop_.emit(asio::cancellation_type::terminal);
    settle();
  }

  Ms elapsed() const { return std::chrono::duration_cast<Ms>(clock.now() - start_); }

  // Runs what is ready and collects what the pump handed to the uploader.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      // poll() returns at once on a stopped io_context, and the context stops whenever it runs out
      // of work, so each pass restarts it first.
      io.restart();
      io.poll();
    }
    // Skipped when a test has dropped the receiver or cleared collect; the records then stay in
    // the queue and sent does not grow.
    while (uploads && collect) {
      auto record = uploads->try_recv();
      if (!record) break;
      auto opened = node.open(**record);
      // Every collected record must open with the node's keys, so a wrong key or epoch shows up
      // here even in tests that do not look at the content. The assertion leaves settle() only;
      // the test itself goes on.
      ASSERT_TRUE(opened.has_value()) << opened.error().detail();
      sent.push_back({elapsed(), (*record)->size(), std::move(*opened)});
    }
  }

  // Moves the clock forward deadline by deadline.
  void run_for(Ms span) {
    // Stops at each deadline on the way instead of jumping to the target, so that a record gets
    // the time it was due. With a deadline at 20 ms, run_for(50ms) moves to 20, settles, then
    // moves to 50.
    const auto target = clock.now() + span;
    settle();
    while (!result) {
      const auto next = clock.next_deadline();
      if (!next || *next > target) break;
      // A deadline may already lie in the past; the clock then advances by zero and the pump gets
      // to run.
      clock.advance(std::max<kuvo_common::runtime::Clock::Duration>(*next - clock.now(), 0ns));
      settle();
    }
    if (clock.now() < target) clock.advance(target - clock.now());
    settle();
  }

  // The pipe must take the whole text in one call, so a text longer than its free space fails the
  // test. Settling afterwards lets the pump read it and empty the pipe for the next write.
  void write(std::string_view text) {
    auto written = app->try_write(as_bytes(text));
    ASSERT_TRUE(written && *written && **written == text.size());
    settle();
  }

  // Stops alike on an error, on nothing to read yet and on the end of the stream. Tests that need
  // to tell these apart call try_read themselves: a zero count is the end, an empty optional means
  // neither data nor end.
  std::string read_app() {
    std::string out;
    std::array<std::uint8_t, 4096> buffer{};
    while (auto read = app->try_read(buffer)) {
      if (!*read || **read == 0) break;
      out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**read));
    }
    return out;
  }

  // Settles after each record, so the pump handles them one by one and the download queue does not
  // fill up.
  void deliver(std::vector<std::uint8_t> record) {
    ASSERT_TRUE(downloads->try_send(std::move(record)).has_value());
    settle();
  }

  // The node's record `sequence` carrying `data` and acknowledging what it has.
  std::vector<std::uint8_t> node_record(std::uint64_t sequence, std::string_view data,
                                        bool with_key = false) {
    // Engine records are numbered from 0, so the count collected so far is also the next number
    // the node expects, which is what an acknowledgement carries. With collect off, that count
    // stays where it was.
    return node.data_record(sequence, sent.size(), data, with_key);
  }

  // Runs f under the session lock and returns its result by value, so the result can be used after
  // the lock is released. f must not call with_session again, since the lock is held until it
  // returns.
  template <class F>
  auto with_session(F&& f) {
    std::lock_guard lock(session->lock);
    return f(session->state);
  }

  asio::io_context io{1};
  ManualClock clock;
  TestNode node;
  std::shared_ptr<SharedSession> session = std::make_shared<SharedSession>();
  std::unique_ptr<PipeEnd> app;
  std::optional<UploadReceiver> uploads;
  std::optional<DownloadSender> downloads;
  std::vector<Sent> sent;
  // Empty while the pump runs; then an error, or a value for a normal end.
  std::optional<EngineResult<void>> result;
  bool collect = true;  // take what the pump hands to the uploader

 private:
  kuvo_common::runtime::Clock::Instant start_;
  asio::cancellation_signal stop_;
};

// Compares the whole error text, not a part of it. An assertion that fails here returns from this
// helper, not from the calling test.
void expect_ended_with(const PumpBench& bench, std::string_view text) {
  ASSERT_TRUE(bench.result.has_value()) << "the pump still runs";
  ASSERT_FALSE(bench.result->has_value());
  EXPECT_EQ(bench.result->error().detail(), text);
}

class PumpCiphers : public ::testing::TestWithParam<CdnCipher> {};

TEST_P(PumpCiphers, IdleChannelSendsCoverRecordsStartingWithTheKey) {
  PumpBench bench(GetParam());
  // Bit 0x01 marks a record that carries the key and 0x02 marks ChaCha20. Later records drop the
  // key bit: 0x03 becomes 0x02, and 0x01 becomes 0.
  const std::uint8_t first_flags = GetParam() == CdnCipher::ChaCha20Poly1305 ? 0x03 : 0x01;
  bench.run_for(29'999ms);
  EXPECT_TRUE(bench.sent.empty());
  bench.run_for(50s);
  ASSERT_GE(bench.sent.size(), 1u);
  const Sent& first = bench.sent[0];
  EXPECT_LE(first.at, 50'000ms);
  EXPECT_EQ(first.record.sequence, 0u);
  EXPECT_EQ(first.record.flags, first_flags);
  EXPECT_EQ(first.record.key, bench.session->state.key_to_announce);
  EXPECT_EQ(first.data_length(), 0u);
  EXPECT_GE(first.padding(), 64u);

  // The clock now stands at 179.999 s. With gaps of at most 50 s, records are due by 50, 100 and
  // 150 s, hence at least three.
  bench.run_for(100s);
  ASSERT_GE(bench.sent.size(), 3u);
  for (std::size_t i = 1; i < bench.sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Ms gap = bench.sent[i].at - bench.sent[i - 1].at;
    EXPECT_GE(gap, 30s);
    EXPECT_LE(gap, 50s);
    EXPECT_FALSE(bench.sent[i].record.key.has_value());
    EXPECT_EQ(bench.sent[i].record.flags, first_flags & kFlagChaCha20);
    EXPECT_GE(bench.sent[i].padding(), 64u);
  }
}

INSTANTIATE_TEST_SUITE_P(CdnBothCiphers, PumpCiphers,
                         ::testing::Values(CdnCipher::Aes256Gcm, CdnCipher::ChaCha20Poly1305));

// The 26 writes are 20 ms apart and take 520 ms, so they share one second and its padding limit.
TEST(CdnPump, SmallWritesWaitAndArePaddedUpToTheLimitPerSecond) {
  PumpBench bench;
  std::uint64_t window = 0;  // record bytes sent, modulo the quantum
  for (int i = 0; i < 26; ++i) {
    SCOPED_TRACE(i);
    // Keep the shaper's window short, so that every write would earn padding.
    window = 0;
    bench.with_session([](CdnSession& s) { s.window_bytes = 0; });
    const Ms written_at = bench.elapsed();
    bench.write("0123456789");
    bench.run_for(19ms);
    EXPECT_EQ(bench.sent.size(), static_cast<std::size_t>(i));
    bench.run_for(1ms);
    ASSERT_EQ(bench.sent.size(), static_cast<std::size_t>(i + 1));
    const Sent& record = bench.sent.back();
    EXPECT_EQ(record.at, written_at + 20ms);
    EXPECT_EQ(record.data_length(), 10u);
    if (i < 24) {
      // With an empty window and 10 bytes of data the fill is 1014, so the padding must lie
      // between 1078 and 1269 bytes.
      const std::uint64_t fill = 1024 - (10 + window);
      EXPECT_GE(record.padding(), fill + 64);
      EXPECT_LE(record.padding(), fill + 255);
    } else {
      EXPECT_EQ(record.padding(), 0u) << "the 25th and later records of the second go unpadded";
    }
  }
  // A new second: padded again.
  bench.run_for(1s);
  // The last record has counted towards the window again, so it is cleared once more; otherwise a
  // full window could be the reason for missing padding, not the limit per second.
  bench.with_session([](CdnSession& s) { s.window_bytes = 0; });
  bench.write("0123456789");
  bench.run_for(20ms);
  EXPECT_GE(bench.sent.back().padding(), 1024u - 10 + 64);
}

TEST(CdnPump, PaddingTopsTheWindowUpToTheFillTarget) {
  PumpBench bench;
  bench.write("0123456789");
  bench.run_for(20ms);
  ASSERT_EQ(bench.sent.size(), 1u);
  const std::uint64_t window = bench.sent[0].size;  // below the quantum
  // With 300 bytes already in the window the fill is 1024 - 310 = 714, so the padding must lie
  // between 778 and 969 bytes.
  bench.with_session([](CdnSession& s) { s.window_bytes = 300; });
  bench.write("abcdefghij");
  bench.run_for(20ms);
  ASSERT_EQ(bench.sent.size(), 2u);
  EXPECT_GE(bench.sent[1].padding(), 1024 - (10 + 300) + 64u);
  EXPECT_LE(bench.sent[1].padding(), 1024 - (10 + 300) + 255u);
  EXPECT_GT(window, 1014u);  // the first record alone fills the target: no padding owed
  // The 300 bytes and the second record's padding of at least 778 already exceed 1014, so this
  // write owes none.
  bench.write("klmnopqrst");
  bench.run_for(20ms);
  EXPECT_EQ(bench.sent.back().padding(), 0u);
}

TEST(CdnPump, LargeWritesLeaveAtOnce) {
  PumpBench bench;
  bench.write(std::string(16384, 'a'));
  ASSERT_EQ(bench.sent.size(), 1u);
  // No time has passed: write() settles, and the record left without the 20 ms wait that small
  // writes get.
  EXPECT_EQ(bench.sent[0].at, 0ms);
  EXPECT_EQ(bench.sent[0].data_length(), 16384u);
  EXPECT_EQ(bench.sent[0].padding(), 0u);

  // More than a record holds: back-to-back records at once, the tail within 20 ms.
  std::string big(60000, 'b');
  bench.write(big);
  std::size_t at_once = 0;
  for (std::size_t i = 1; i < bench.sent.size(); ++i) {
    EXPECT_LE(bench.sent[i].data_length(), kRecordDataLimit);
    at_once += bench.sent[i].data_length();
  }
  // Less than or exactly 16384 bytes may stay behind as the tail, so at least 43616 of the 60000
  // must be out already.
  EXPECT_GE(at_once, big.size() - 16384);
  bench.run_for(20ms);
  std::size_t total = 0;
  for (std::size_t i = 1; i < bench.sent.size(); ++i) total += bench.sent[i].data_length();
  EXPECT_EQ(total, big.size());
}

TEST(CdnPump, AcknowledgementsGoOutAtFourOrAfter200Ms) {
  PumpBench bench;
  bench.write("hi");
  bench.run_for(20ms);
  ASSERT_EQ(bench.sent.size(), 1u);

  // One to three owed: 200 ms after the last seal.
  bench.run_for(50ms);
  bench.deliver(bench.node_record(0, "one"));
  EXPECT_EQ(bench.read_app(), "one");
  bench.run_for(149ms);
  EXPECT_EQ(bench.sent.size(), 1u);
  bench.run_for(1ms);
  ASSERT_EQ(bench.sent.size(), 2u);
  // The last seal was at 20 ms, so the acknowledgement is due at 220 ms. Counted from the arrival
  // at 70 ms it would be 270.
  EXPECT_EQ(bench.sent[1].at, 220ms);
  EXPECT_EQ(bench.sent[1].ack(), 1u);
  EXPECT_EQ(bench.sent[1].padding(), 0u);

  // Four owed: at once.
  for (std::uint64_t s = 1; s <= 3; ++s) bench.deliver(bench.node_record(s, "x"));
  // Records 1 to 3 are owed and the clock has not moved. Record 4 makes it four, and the
  // acknowledgement names 5, the next number expected.
  EXPECT_EQ(bench.sent.size(), 2u);
  bench.deliver(bench.node_record(4, "y"));
  ASSERT_EQ(bench.sent.size(), 3u);
  EXPECT_EQ(bench.sent[2].at, 220ms);
  EXPECT_EQ(bench.sent[2].ack(), 5u);
  EXPECT_EQ(bench.read_app(), "xxxy");
}

TEST(CdnPump, DuplicatesOnlyAcknowledge) {
  PumpBench bench;
  bench.write(std::string(20000, 'u'));  // two records, nothing acknowledged
  bench.run_for(20ms);
  ASSERT_EQ(bench.sent.size(), 2u);
  const std::uint64_t second_size = bench.sent[1].size;
  // Calls the node directly to choose the acknowledgement; node_record() would acknowledge both
  // engine records already sent.
  bench.deliver(bench.node.data_record(0, 0, "once"));
  // The same sequence number again, now acknowledging the first engine record.
  bench.deliver(bench.node.data_record(0, 1, "again"));
  EXPECT_EQ(bench.read_app(), "once");
  // The repeated record's data is dropped but its acknowledgement counts: the first engine record
  // is released, and only the second one's bytes remain in flight.
  bench.with_session([&](CdnSession& s) {
    EXPECT_EQ(s.expected, 1u);
    EXPECT_EQ(s.ack_received, 1u);
    EXPECT_EQ(s.unacked_front, 1u);
    EXPECT_EQ(s.in_flight, second_size);
  });
}

TEST(CdnPump, FirstNodeKeyMovesSealingToEpoch1) {
  PumpBench bench;
  bench.write(std::string(16384, 'k'));
  ASSERT_EQ(bench.sent.size(), 1u);
  bench.deliver(bench.node_record(0, "keyed", true));
  bench.node.change_keys();
  const auto epoch1 = [&] {
    return bench.with_session([](CdnSession& s) { return s.epoch1_keys.has_value(); });
  };
  ASSERT_TRUE(epoch1());

  // A later key is ignored: the engine keeps its epoch-1 keys.
  const X25519Pair first_key = bench.node.ephemeral;
  // Record 1 announces a different key from the one in record 0. The old pair is put back
  // afterwards, so the node's state matches the keys it agreed on.
  bench.node.ephemeral = x25519_keypair();
  bench.deliver(bench.node_record(1, "again", true));
  bench.node.ephemeral = first_key;
  EXPECT_EQ(bench.read_app(), "keyedagain");

  bench.write(std::string(16384, 'l'));  // opened by the node's epoch-1 keys in settle()
  ASSERT_EQ(bench.sent.size(), 2u);
  // Equality, not a mask: neither the key bit nor the cipher bit may be set next to the epoch.
  EXPECT_EQ(bench.sent[1].record.flags, kFlagEpoch1);
  EXPECT_FALSE(bench.sent[1].record.key.has_value());
}

TEST(CdnPump, RecordsAheadOfAGapWaitThenTooManyEndTheChannel) {
  kuvo_common::LogCapture log;
  PumpBench bench;
  bench.deliver(bench.node_record(1, "b"));
  bench.deliver(bench.node_record(2, "c"));
  EXPECT_EQ(bench.read_app(), "");
  bench.deliver(bench.node_record(0, "a"));
  // Record 0 closes the gap, and the two waiting records follow it in order.
  EXPECT_EQ(bench.read_app(), "abc");

  // 64 records may wait behind a missing one; the 65th ends the pump.
  for (std::uint64_t s = 4; s < 4 + 64; ++s) bench.deliver(bench.node_record(s, "z"));
  EXPECT_FALSE(bench.result.has_value());
  // Record 3 is missing, so 4 to 67 are the 64 that wait and 68 is one too many.
  bench.deliver(bench.node_record(4 + 64, "z"));
  expect_ended_with(bench, kTextTooManyOutOfOrder);
  const auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("cdn: насос остановлен: "), std::string::npos);
  EXPECT_NE(messages.back().find(kTextTooManyOutOfOrder), std::string::npos);
}

TEST(CdnPump, NodeRecordsFlowWhileUploadsWait) {
  PumpBench bench;
  // Must be set before the first write, since write() settles and would otherwise drain the queue.
  bench.collect = false;  // a stuck uploader: its queue fills up
  const std::string chunk(kPipeCapacity, 'w');
  for (int i = 0; i < 6; ++i) bench.write(chunk);
  EXPECT_EQ(bench.uploads->size(), kUploadQueueCapacity);
  // Acknowledges nothing, as the node has not been given any engine record.
  for (std::uint64_t s = 0; s < 40; ++s) bench.deliver(bench.node.data_record(s, 0, "n"));
  EXPECT_EQ(bench.read_app(), std::string(40, 'n'));
  EXPECT_FALSE(bench.result.has_value());
}

TEST(CdnPump, TwoMibUnacknowledgedEndTheChannel) {
  PumpBench bench;
  const std::string chunk(kPipeCapacity, 'q');
  // The check on result matters: once the pump has ended, write() could no longer count on the
  // pipe taking a chunk.
  for (int i = 0; i < 40 && !bench.result; ++i) bench.write(chunk);
  expect_ended_with(bench, kTextNotAcknowledged);
  std::uint64_t total = 0;
  for (const Sent& s : bench.sent) total += s.size;
  // The limit counts whole records, not just their data. The pump ends before a record would cross
  // it, so the total stops just short.
  EXPECT_LE(total, kInFlightLimit);
  EXPECT_GT(total, kInFlightLimit - 20000);
}

TEST(CdnPump, EndOfInputEndsThePumpOnceEverythingIsAcknowledged) {
  kuvo_common::LogCapture log;
  {
    PumpBench idle;
    // Nothing was sent and nothing is owed, so the pump ends at once, without a cover record.
    idle.app->close_sending();
    idle.settle();
    ASSERT_TRUE(idle.result.has_value());
    EXPECT_TRUE(idle.result->has_value());
    EXPECT_TRUE(idle.sent.empty());
    std::array<std::uint8_t, 8> buffer{};
    const auto read = idle.app->try_read(buffer);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, 0u) << "the channel stream sees its end";
  }
  PumpBench bench;
  bench.write("last words");
  bench.app->close_sending();
  bench.run_for(20ms);
  ASSERT_EQ(bench.sent.size(), 1u);
  EXPECT_FALSE(bench.result.has_value()) << "a record is still unacknowledged";
  // One record brings both the missing acknowledgement and data; the data must still reach the
  // stream before the pump ends.
  bench.deliver(bench.node.data_record(0, 1, "bye"));
  ASSERT_TRUE(bench.result.has_value());
  EXPECT_TRUE(bench.result->has_value());
  EXPECT_EQ(bench.read_app(), "bye");
  std::array<std::uint8_t, 8> buffer{};
  const auto read = bench.app->try_read(buffer);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, 0u);
  EXPECT_TRUE(log.messages().empty());
}

TEST(CdnPump, DroppedChannelStreamEndsThePumpQuietly) {
  kuvo_common::LogCapture log;
  PumpBench bench;
  bench.write("unsent");
  // Unlike close_sending(), dropping the stream does not wait: the 20 ms for the small write have
  // not passed, and the pump ends without an error or a log line.
  bench.app.reset();
  bench.settle();
  ASSERT_TRUE(bench.result.has_value());
  EXPECT_TRUE(bench.result->has_value());
  EXPECT_TRUE(log.messages().empty());
}

TEST(CdnPump, GoneUploaderEndsThePumpAtOnceAndResetsTheStream) {
  // With a record on its way and on an idle channel, where the next record would
  // leave only at the cover deadline: the clock does not move.
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "writing");
    PumpBench bench;
    if (!idle) bench.write("lost");
    // Drops the receiving end of the upload queue, which the pump has to notice without trying to
    // send a record.
    bench.uploads.reset();
    bench.settle();
    ASSERT_TRUE(bench.result.has_value());
    EXPECT_EQ(bench.elapsed(), 0ms);
    std::array<std::uint8_t, 8> buffer{};
    const auto read = bench.app->try_read(buffer);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value()) << "not a clean end: the uploads were lost";
  }
}

}  // namespace
}  // namespace kuvo_transport::cdn
