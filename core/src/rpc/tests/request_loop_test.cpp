/*
 * Tests the request path from raw bytes on a pipe to reply lines, and the hook that turns a
 * refused key into an event. Handler outcomes are checked by calling the handling function
 * directly. The loop tests feed a pipe and use a dispatcher that records the ids it sees; since
 * requests run on threads of their own, ids are sorted before they are compared. The process exit
 * is replaced by a counter where the test has to observe it.
 */
#include "core/src/rpc/request_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "core/src/engine_run/restriction_hook.h"
#include "core/src/rpc/events.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using json = nlohmann::json;
using testing::CapturedStderr;
using testing::OutputPipe;

// A JSON null is answered with the bare id, while an empty result leaves no line. The thrown int
// shows that faults not derived from std::exception are caught too, with the same reply and log
// line.
TEST(HandleRequest, ResultsAnsweredFaultsTurnedIntoErrors) {
  const struct {
    Dispatcher dispatch;
    std::vector<json> replies;
    std::vector<std::string> log;
  } cases[] = {
      {[](const Request&, const auto&) -> MethodResult {
         return json{{"ok", true}};
       },
       {{{"id", 3}, {"result", {{"ok", true}}}}},
       {}},
      {[](const Request&, const auto&) -> MethodResult { return json(nullptr); }, {{{"id", 3}}}, {}},
      {[](const Request&, const auto&) -> MethodResult { return std::nullopt; }, {}, {}},
      {[](const Request&, const auto&) -> MethodResult { throw std::runtime_error("x"); },
       {{{"error", "внутренняя ошибка ядра в скан"}, {"id", 3}}},
       {"[rpc] паника в скан"}},
      {[](const Request&, const auto&) -> MethodResult { throw 1; },
       {{{"error", "внутренняя ошибка ядра в скан"}, {"id", 3}}},
       {"[rpc] паника в скан"}},
  };
  for (const auto& c : cases) {
    OutputPipe out;
    auto core = testing::make_core(out.write_end());
    CapturedStderr log;
    handle_request(core, Request{3, "скан", {}}, c.dispatch);
    log.restore();
    EXPECT_EQ(out.lines(), c.replies);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(RestrictionHook, OnlyARefusedKeyRaisesAnEvent) {
  auto [sender, receiver] = make_event_channel();
  set_restriction_hook(key_rejected_callback(sender));
  // Of the 256 codes just one may raise an event, so a single entry is expected below.
  for (int code = 0; code <= 255; ++code) report_restriction(static_cast<kuvo_common::Restriction>(code));
  // Clearing the slot destroys the callback with its copy of the sender; the next line releases
  // the test's own, so no sender is left when the events are drained.
  set_restriction_hook({});
  { const EventSender gone = std::move(sender); }
  std::vector<json> events;
  while (auto event = receiver.next()) events.push_back(*event);
  EXPECT_EQ(events, (std::vector<json>{{{"event", "key_rejected"}}}));
}

// Collects the requests that reached the dispatcher, in any order.
struct Seen {
  std::mutex lock;
  std::condition_variable signal;
  std::vector<std::uint64_t> ids;

  // The returned function keeps a pointer to this object, so the object must outlive the request
  // threads that call it.
  Dispatcher dispatcher() {
    return [this](const Request& request, const auto&) -> MethodResult {
      {
        const std::lock_guard hold(lock);
        ids.push_back(request.id);
      }
      signal.notify_all();
      return json{{"ok", true}};
    };
  }
  std::vector<std::uint64_t> await(std::size_t count) {
    std::unique_lock hold(lock);
    // The timeout keeps a lost request from hanging the test: the ids that did arrive are returned
    // and the comparison fails.
    signal.wait_for(hold, std::chrono::seconds(30), [&] { return ids.size() >= count; });
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// The first three lines hold only white space or byte order marks and are skipped in silence. The
// repeated id is logged and not dispatched. The 0xFF line ends the loop, so request 4 behind it is
// never served although it is already in the buffer.
TEST(RequestLoop, ServesLinesUntilOneIsNotUtf8ThenTearsDown) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const std::string lines =
      "\n   \t\n\xEF\xBB\xBF\xEF\xBB\xBF\n"
      "{\"id\":1,\"method\":\"a\"}\n"
      "\xEF\xBB\xBF [2,\"b\"] \r\n"
      "{\"id\":1,\"id\":2}\n"
      "{\"id\":3,\"method\":\"c\"}\n"
      "\xFF\n"
      "{\"id\":4,\"method\":\"d\"}\n";
  // The write end stays open until the test is over, so the loop must stop because of the bad line
  // and not because the input ended.
  ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  OutputPipe out;
  auto core = testing::make_core(out.write_end());
  int exits = 0;
  // A zero status adds 1 and any other adds 100, so a total of 1 means exactly one exit, with
  // status 0.
  core->exit_process = [&](int status) { exits += status == 0 ? 1 : 100; };
  Seen seen;
  CapturedStderr log;
  run_request_loop(core, input[0], seen.dispatcher());
  // The teardown let the requests read before the end be answered.
  std::vector<std::uint64_t> answered;
  for (const json& reply : out.lines()) answered.push_back(reply["id"].get<std::uint64_t>());
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(seen.await(3), (std::vector<std::uint64_t>{1, 2, 3}));
  log.restore();
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(core->stop);
  const auto logged = log.lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "[rpc] неразобранный запрос: duplicate field `id`");
  ::close(input[0]);
  ::close(input[1]);
}

TEST(RequestLoop, TheLastLineNeedsNoLineFeedAndAHugeLineIsWhole) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  OutputPipe out;
  auto core = testing::make_core(out.write_end());
  Seen seen;
  // Three MiB is more than the loop's one MiB read buffer, so the first line has to be joined from
  // several reads.
  const std::string padding(3 << 20, ' ');
  // A thread of its own does the writing, because the pipe cannot hold this much and the write
  // would block before the loop starts reading.
  std::thread writer([&] {
    const std::string text = "{\"id\":1,\"pad\":\"" + padding + "\"}\n{\"id\":2}";
    // A write may take only part of the text, so the position advances by what was accepted.
    for (std::size_t at = 0; at < text.size();)
      at += static_cast<std::size_t>(::write(input[1], text.data() + at, text.size() - at));
    ::close(input[1]);
  });
  CapturedStderr log;
  run_request_loop(core, input[0], seen.dispatcher());
  writer.join();
  // Id 2 arrives only if the tail without a line feed is served once the writer closes the pipe.
  EXPECT_EQ(seen.await(2), (std::vector<std::uint64_t>{1, 2}));
  ::close(input[0]);
}

}  // namespace
}  // namespace kuvocore
