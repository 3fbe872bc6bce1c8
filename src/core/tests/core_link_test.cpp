/*
 * Checks how the client talks to the core service process over line-based pipes: first the writing
 * and parsing of single lines, then whole lives of a process under ControllerHarness. A harness
 * test queues steps, each a condition and an action that runs once the condition holds, and checks
 * the results after run(). Replies land in Completed objects through record(), while the fake's
 * behaviour and recordings go through environment variables that must be set before the service
 * starts. Restart delays and service ages come from hand-moved clocks, so the order of kills and
 * advances in the steps decides the outcome.
 */
#include "src/core/link/core_link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/core/app/connection_state.h"
#include "src/core/tests/link_harness.h"

namespace kuvo_client {
namespace {

using testing::always;
using testing::ControllerHarness;
using testing::LogFile;
using testing::TempFolder;

// The called flag tells a reply that has not come from one that came with a null result and an
// empty error.
struct Completed {
  bool called = false;
  nlohmann::json result;
  std::string error;
};

// The completion keeps a reference, so the Completed must stay in place until the request is
// answered or failed. A second completion would overwrite the first.
ReplyCompletion record(Completed& into) {
  return [&into](AppController&, const nlohmann::json& result, const std::string& error) {
    into.called = true;
    into.result = result;
    into.error = error;
  };
}

// The fake's switches for one test; the recording folder is the test's own.
class FakeCoreEnvironment {
 public:
  // Sets variables of the test process itself, which a child started later inherits, so it has to
  // be built before start_core() is called.
  explicit FakeCoreEnvironment(const std::string& mode = "") {
    ::setenv("FAKE_CORE_RECORD", folder.path().c_str(), 1);
    ::setenv("FAKE_CORE_MODE", mode.c_str(), 1);
  }
  // Runs before the folder member is deleted, and keeps one test's mode from reaching the next.
  ~FakeCoreEnvironment() {
    ::unsetenv("FAKE_CORE_RECORD");
    ::unsetenv("FAKE_CORE_MODE");
  }
  // Recordings are named by process id, so two generations of the service in one test do not mix.
  std::string stdin_of(pid_t pid) const {
    return testing::read_file(folder.path() / (std::to_string(pid) + ".stdin"));
  }
  // Exceptions are off here: a recording that is not valid JSON gives a discarded value instead of
  // a throw.
  nlohmann::json env_of(pid_t pid) const {
    return nlohmann::json::parse(testing::read_file(folder.path() / (std::to_string(pid) + ".env")), nullptr,
                                 false);
  }
  TempFolder folder;
};

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class CoreLinkTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader was killed raises SIGPIPE, which by default would end the test
  // program; when it is ignored, the write just fails with an error. The setting stays for the
  // whole process.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST(CoreRequestLine, KeysInOrderAndNullParamsLeftOut) {
  EXPECT_EQ(core_request_line(1, "ping", nullptr), "{\"id\":1,\"method\":\"ping\"}\n");
  // The outer braces hold a name and value pair and become an object; the inner ones hold a single
  // string and become an array.
  EXPECT_EQ(core_request_line(7, "ping_nodes", {{"targets", {"a:1/"}}}),
            "{\"id\":7,\"method\":\"ping_nodes\",\"params\":{\"targets\":[\"a:1/\"]}}\n");
}

TEST(ParseCoreLine, RepliesEventsAndSkippedLines) {
  struct Case {
    std::string line;
    CoreLineKind kind;
    std::optional<CoreMessage> message;
  };
  // An event that is not a string does not count as one, so the line with event 5 is read as reply
  // 3. An id that is negative or not a number becomes 0, which no ordinary request carries because
  // ids start at 1. Text fields of the wrong type become empty, and even the array gives an empty
  // reply.
  const std::vector<Case> cases = {
      {"  \t ", CoreLineKind::Blank, std::nullopt},
      {"no json", CoreLineKind::Unparsed, std::nullopt},
      {R"({"event":"tick"})", CoreLineKind::Ignored, std::nullopt},
      {R"({"event":"state","state":"connected","msg":"x"})", CoreLineKind::Message,
       CoreStateEvent{"connected"}},
      {R"({"event":"state"})", CoreLineKind::Message, CoreStateEvent{""}},
      {R"({"event":"problem","key":"warn_x","who":7})", CoreLineKind::Message,
       CoreProblemEvent{"warn_x", ""}},
      {R"({"event":"need_restart"})", CoreLineKind::Message, CoreNeedRestart{}},
      {R"({"event":"key_rejected"})", CoreLineKind::Message, CoreKeyRejected{}},
      {R"({"event":5,"id":3,"result":{"ok":true}})", CoreLineKind::Message, CoreReply{3, {{"ok", true}}, ""}},
      {R"({"id":-4,"error":"bad"})", CoreLineKind::Message, CoreReply{0, nullptr, "bad"}},
      {R"({"id":"9","error":5})", CoreLineKind::Message, CoreReply{0, nullptr, ""}},
      {R"([1,2])", CoreLineKind::Message, CoreReply{0, nullptr, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ParsedCoreLine parsed = parse_core_line(c.line);
    EXPECT_EQ(parsed.kind, c.kind);
    ASSERT_EQ(parsed.message.has_value(), c.message.has_value());
    if (!c.message) continue;
    // The same index means the same alternative, so the std::get calls below cannot throw. The two
    // events without fields have no branch, as this comparison already covers them.
    ASSERT_EQ(parsed.message->index(), c.message->index());
    if (const auto* reply = std::get_if<CoreReply>(&*parsed.message)) {
      const auto& want = std::get<CoreReply>(*c.message);
      EXPECT_EQ(reply->id, want.id);
      EXPECT_EQ(reply->result, want.result);
      EXPECT_EQ(reply->error, want.error);
    } else if (const auto* state = std::get_if<CoreStateEvent>(&*parsed.message)) {
      EXPECT_EQ(state->state, std::get<CoreStateEvent>(*c.message).state);
    } else if (const auto* problem = std::get_if<CoreProblemEvent>(&*parsed.message)) {
      EXPECT_EQ(problem->key, std::get<CoreProblemEvent>(*c.message).key);
      EXPECT_EQ(problem->who, std::get<CoreProblemEvent>(*c.message).who);
    }
  }
}

// The one table that both the fake and the real service answer: it keeps the fake
// honest. Replies are compared as JSON trees, the disconnect's event through the state.
class ServiceTable : public CoreLinkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServiceTable, AnswersAsTheServiceDoes) {
  // HOME is moved to a throwaway folder before the service starts, so whatever it looks up there
  // is not the user's.
  TempFolder home;
  ::setenv("HOME", home.path().c_str(), 1);
  FakeCoreEnvironment fake;
  ControllerHarness h(GetParam());
  struct Row {
    std::string method;
    nlohmann::json params;
    std::function<void(const Completed&)> check;
  };
  // The disconnect must stay last: the wait below watches done.back() together with the state that
  // the disconnect leaves.
  const std::vector<Row> rows = {
      {"ping", nullptr,
       [](const Completed& c) {
         EXPECT_EQ(c.result, nlohmann::json({{"ok", true}}));
       }},
      {"traffic", nullptr,
       [](const Completed& c) {
         EXPECT_EQ(c.result, nlohmann::json({{"down", 0}, {"ok", false}, {"up", 0}}));
       }},
      {"no_such_method", nullptr,
       [](const Completed& c) {
         EXPECT_EQ(c.error, "неизвестный метод: no_such_method");
         EXPECT_TRUE(c.result.is_null());
       }},
      {"connect", 5,
       [](const Completed& c) {
         // The fallbacks differ from the expected values, so a reply that lacks these fields fails
         // the checks.
         EXPECT_EQ(c.result.value("ok", true), false);
         EXPECT_EQ(c.result.value("toast_key", ""), "err_bad_config");
       }},
      {"disconnect", nullptr,
       [](const Completed& c) {
         EXPECT_EQ(c.result, nlohmann::json({{"ok", true}}));
       }},
  };
  // Sized once up front: record() holds references to the elements, and growing the vector would
  // leave them dangling.
  std::vector<Completed> done(rows.size());
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     // A failed ASSERT inside a step returns from the lambda only; the test
                     // function itself goes on.
                     ASSERT_TRUE(h.controller->link.start_core());
                     // Set by hand, so that the later "disconnected" shows a change and not a
                     // leftover starting value.
                     h.controller->state_word = "connected";
                     for (std::size_t i = 0; i < rows.size(); ++i)
                       h.controller->link.send_core_request(rows[i].method, rows[i].params, record(done[i]));
                   }});
  // The disconnect's state event and its reply travel apart (the service's event writer
  // and its request thread): either may come first, so both are waited for.
  steps.push_back({[&] { return done.back().called && h.controller->state_word == "disconnected"; }, {}});
  ASSERT_TRUE(h.run(std::move(steps))) << "state word: " << h.controller->state_word;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].method);
    // Only the last request was waited for, so the others are checked for an answer here.
    EXPECT_TRUE(done[i].called);
    rows[i].check(done[i]);
  }
  EXPECT_EQ(h.controller->state_word, "disconnected");
  EXPECT_EQ(h.window->app_state().connection_state(), "disconnected");
  ::unsetenv("HOME");
}

// The index follows the order of Values(); swapping the two paths would swap the names.
INSTANTIATE_TEST_SUITE_P(FakeAndReal, ServiceTable, ::testing::Values(KUVO_FAKE_CORE, KUVO_REAL_CORE),
                         [](const auto& param_info) { return param_info.index == 0 ? "fake" : "kuvocore"; });

// Ids start at 1 and never repeat across a restart; null params leave `params` out; the
// last line is exactly the shutdown line, after which the real service ends with 0.
TEST_F(CoreLinkTest, IdsGrowAcrossRestartsAndShutdownIsTheLastLine) {
  FakeCoreEnvironment fake;
  ControllerHarness h(KUVO_FAKE_CORE);
  Completed first, second;
  pid_t first_pid = 0, second_pid = 0;
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     ASSERT_TRUE(h.controller->link.start_core());
                     // Kept now, because after the restart service_pid() names another process.
                     first_pid = *h.controller->link.service_pid();
                     h.controller->link.send_core_request("ping", nullptr, record(first));
                   }});
  // The kill waits for the reply; otherwise the first ping could end as failed and its line might
  // not be recorded.
  steps.push_back({[&] { return first.called; }, [&] { ::kill(first_pid, SIGKILL); }});
  // A quick death restarts after the first back-off, on the manual clock.
  steps.push_back({[&] { return h.controller->link.service_pid() == std::nullopt; },
                   [&] { h.timers.advance(kCoreRestartFirst); }});
  steps.push_back({[&] { return h.controller->link.service_pid().has_value(); },
                   [&] {
                     second_pid = *h.controller->link.service_pid();
                     h.controller->link.send_core_request("ping", nullptr, record(second));
                   }});
  steps.push_back({[&] { return second.called; }, [&] { shutdown_core(*h.controller); }});
  ASSERT_TRUE(h.run(std::move(steps)));
  // This process was killed, so its recording ends without a shutdown line.
  EXPECT_EQ(fake.stdin_of(first_pid), "{\"id\":1,\"method\":\"ping\"}\n");
  // The counter went on from 1 to 2 in the new process, while the shutdown line uses id 0, outside
  // the ids of ordinary requests.
  EXPECT_EQ(fake.stdin_of(second_pid),
            "{\"id\":2,\"method\":\"ping\"}\n{\"id\":0,\"method\":\"shutdown\"}\n");
  EXPECT_EQ(h.controller->link.service_pid(), std::nullopt);
}

TEST_F(CoreLinkTest, RealServiceEndsWithStatusZeroAfterTheShutdownLine) {
  TempFolder home;
  ::setenv("HOME", home.path().c_str(), 1);
  ControllerHarness h(KUVO_REAL_CORE);
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] { ASSERT_TRUE(h.controller->link.start_core()); }});
  ASSERT_TRUE(h.run(std::move(steps)));
  // Marked after the start, so only lines written while stopping are searched.
  const std::size_t mark = LogFile::get().mark();
  EXPECT_EQ(h.controller->link.stop(), 0);
  // Ended within the limit by itself: the kill line is not written.
  EXPECT_EQ(LogFile::get().since(mark).find("убиваем"), std::string::npos);
  ::unsetenv("HOME");
}

// A killed service fails what was pending with "ядро остановлено", logs its end, shows
// "disconnected" and comes back after a back-off that doubles while it keeps dying young;
// a reply of the old generation completes nothing.
TEST_F(CoreLinkTest, KilledServiceFailsPendingAndRestartsWithBackOff) {
  // The connect request has to be still unanswered when the kill comes, which needs a fake that
  // does not reply.
  FakeCoreEnvironment fake("silent");
  ControllerHarness h(KUVO_FAKE_CORE);
  const std::size_t mark = LogFile::get().mark();
  Completed pending, stale;
  pid_t pid = 0;
  std::uint64_t old_generation = 0;
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     ASSERT_TRUE(h.controller->link.start_core());
                     pid = *h.controller->link.service_pid();
                     // Saved before the kill, to forge a late reply from this first process below.
                     old_generation = h.controller->link.generation();
                     apply_state_word(*h.controller, "connected");
                     // Both marks of a live connection are set, so that the checks at the end show
                     // that the death cleared them.
                     h.controller->link.tunnel_up = true;
                     h.controller->link.send_core_request("connect", {{"link", "x"}}, record(pending));
                     ::kill(pid, SIGKILL);
                   }});
  steps.push_back({[&] { return pending.called; },
                   [&] {
                     // Not yet: the first restart waits one second.
                     h.timers.advance(kCoreRestartFirst - std::chrono::milliseconds(1));
                     EXPECT_EQ(h.controller->link.service_pid(), std::nullopt);
                     h.timers.advance(std::chrono::milliseconds(1));
                     // The restart happens inside advance(), so the new process is there as soon
                     // as it returns.
                     ASSERT_TRUE(h.controller->link.service_pid().has_value());
                     // The old generation's reply to a new request of the same id does nothing.
                     h.controller->link.send_core_request("ping", nullptr, record(stale));
                     // The connect took id 1 and this ping took id 2, so the forged reply has the
                     // right id; the generation alone makes it stale.
                     handle_core_message(*h.controller, old_generation, CoreReply{2, {{"ok", true}}, ""});
                     EXPECT_FALSE(stale.called);
                     ::kill(*h.controller->link.service_pid(), SIGKILL);
                   }});
  // The second quick death waits two seconds.
  steps.push_back({[&] { return stale.called; },
                   [&] {
                     // No time was advanced between the second start and its kill, so this process
                     // also counts as short-lived and the delay doubles: nothing at 1999 ms, a new
                     // process at 2000 ms.
                     EXPECT_EQ(stale.error, kCoreStopped);
                     h.timers.advance(std::chrono::milliseconds(1999));
                     EXPECT_EQ(h.controller->link.service_pid(), std::nullopt);
                     h.timers.advance(std::chrono::milliseconds(1));
                     EXPECT_TRUE(h.controller->link.service_pid().has_value());
                   }});
  ASSERT_TRUE(h.run(std::move(steps)));
  EXPECT_EQ(pending.error, kCoreStopped);
  EXPECT_TRUE(pending.result.is_null());
  EXPECT_FALSE(h.controller->link.tunnel_up);
  EXPECT_EQ(h.window->app_state().connection_state(), "disconnected");
  const std::string log = LogFile::get().since(mark);
  // Two processes died; the third has not been killed when the log is read.
  EXPECT_EQ(occurrences(log, "процесс ядра завершился"), 2u);
}

// A service that lived ten seconds or more is restarted at once, and the back-off
// starts again from one second.
TEST_F(CoreLinkTest, LongLifeRestartsAtOnceAndResetsTheBackOff) {
  FakeCoreEnvironment fake;
  ControllerHarness h(KUVO_FAKE_CORE);
  pid_t pid = 0;
  std::deque<ControllerHarness::Step> steps;
  // Reads pid at each check, so it follows the later assignments. It holds both when no service
  // runs and when a new one has taken over.
  const auto killed_and_gone = [&] { return h.controller->link.service_pid() != pid; };
  steps.push_back({always(), [&] {
                     ASSERT_TRUE(h.controller->link.start_core());
                     pid = *h.controller->link.service_pid();
                     ::kill(pid, SIGKILL);  // young: one second
                   }});
  steps.push_back({killed_and_gone, [&] {
                     h.timers.advance(kCoreRestartFirst);
                     pid = *h.controller->link.service_pid();
                     // The age of the service comes from h.clock, while h.timers runs the
                     // back-off. An age of exactly kCoreShortLife already counts as a long life.
                     h.clock.advance(kCoreShortLife);
                     ::kill(pid, SIGKILL);  // old: at once
                   }});
  // The restart is immediate, so a moment without a service may never be seen; the generation is
  // awaited instead. Each start adds one: the first start is 1, the one after the back-off 2, the
  // one at once 3.
  steps.push_back({[&] { return h.controller->link.generation() == 3; },
                   [&] {
                     pid = *h.controller->link.service_pid();
                     ::kill(pid, SIGKILL);  // young again: one second, not two
                   }});
  steps.push_back({killed_and_gone, [&] {
                     // This death waits again. Had the back-off gone on doubling, advancing by the
                     // first delay would not bring the service back.
                     EXPECT_EQ(h.controller->link.service_pid(), std::nullopt);
                     h.timers.advance(kCoreRestartFirst);
                     EXPECT_TRUE(h.controller->link.service_pid().has_value());
                   }});
  ASSERT_TRUE(h.run(std::move(steps)));
  EXPECT_EQ(h.controller->link.generation(), 4u);
}

// A service that ignores the shutdown line is killed when the five seconds are up
// (on a poll clock that does not sleep), and not restarted.
TEST_F(CoreLinkTest, ServiceIgnoringShutdownIsKilled) {
  FakeCoreEnvironment fake("ignore_shutdown");
  ControllerHarness h(KUVO_FAKE_CORE, /*jump_deadlines=*/true);
  pid_t pid = 0;
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     ASSERT_TRUE(h.controller->link.start_core());
                     pid = *h.controller->link.service_pid();
                   }});
  ASSERT_TRUE(h.run(std::move(steps)));
  const std::size_t mark = LogFile::get().mark();
  shutdown_core(*h.controller);
  EXPECT_NE(LogFile::get().since(mark).find("ядро не завершилось вовремя — убиваем"), std::string::npos);
  // A lower value would mean that the kill came before the limit was used up.
  EXPECT_GE(h.poll_clock.waited(), kCoreShutdownLimit);
  // Signal 0 only probes. A dead child that nobody waited for would still be found, so the failure
  // shows that it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  EXPECT_TRUE(h.controller->quitting);
  shutdown_core(*h.controller);  // a second run does nothing
}

TEST_F(CoreLinkTest, MissingServiceIsLoggedAndRequestsFailLater) {
  TempFolder folder;
  // Nothing was put into the folder, so no file exists at this path.
  ControllerHarness h(folder.path() / "kuvocore");
  const std::size_t mark = LogFile::get().mark();
  Completed done;
  // Cleared at the end of the first step; the completion is awaited in the next one, so it must
  // come on a later turn of the loop.
  bool inside_call = true;
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     EXPECT_FALSE(h.controller->link.start_core());
                     h.controller->link.send_core_request("ping", nullptr, record(done));
                     EXPECT_FALSE(done.called);  // never inside the call
                     inside_call = false;
                   }});
  steps.push_back({[&] { return done.called; }, {}});
  ASSERT_TRUE(h.run(std::move(steps)));
  EXPECT_FALSE(inside_call);
  // This error is for a request made with no service running; one cut off by the death of a
  // service gets kCoreStopped.
  EXPECT_EQ(done.error, kCoreNotRunning);
  EXPECT_NE(LogFile::get().since(mark).find("ядро не найдено: " + (folder.path() / "kuvocore").string()),
            std::string::npos);
}

TEST_F(CoreLinkTest, TestInstanceStartsNoServiceAndFailsOnALaterTurn) {
  ::setenv("KUVO_TEST_INSTANCE", "1", 1);
  // The path is the same fake that other tests start, so the refusal comes from the variable and
  // not from a missing file.
  ControllerHarness h(KUVO_FAKE_CORE);
  const std::size_t mark = LogFile::get().mark();
  Completed done;
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     EXPECT_FALSE(h.controller->link.start_core());
                     h.controller->link.send_core_request("ping", nullptr, record(done));
                     EXPECT_FALSE(done.called);
                   }});
  steps.push_back({[&] { return done.called; }, {}});
  // The result is kept so that the variable is removed before ASSERT_TRUE can leave the test; left
  // set, it would keep later tests from starting a service.
  const bool ran = h.run(std::move(steps));
  ::unsetenv("KUVO_TEST_INSTANCE");
  ASSERT_TRUE(ran);
  EXPECT_EQ(done.error, kCoreNotRunning);
  EXPECT_EQ(LogFile::get().since(mark), "");  // nothing logged
}

// Garbage lines log once each and are skipped; service errors are logged as "[core] …"
// with trailing blanks cut; a line that is not UTF-8 ends the reader like an exit.
TEST_F(CoreLinkTest, GarbageStderrAndNonUtf8Lines) {
  FakeCoreEnvironment fake("stderr,garbage,non_utf8,fd_list");
  ControllerHarness h(KUVO_FAKE_CORE);
  const std::size_t mark = LogFile::get().mark();
  pid_t pid = 0;
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     ASSERT_TRUE(h.controller->link.start_core());
                     pid = *h.controller->link.service_pid();
                   }});
  // Service errors and the end of the process may reach the log in either order, so both are
  // awaited.
  steps.push_back({[&] {
                     const std::string log = LogFile::get().since(mark);
                     return log.find("процесс ядра завершился") != std::string::npos &&
                            log.find("second") != std::string::npos;
                   },
                   {}});
  ASSERT_TRUE(h.run(std::move(steps)));
  const std::string log = LogFile::get().since(mark);
  EXPECT_EQ(occurrences(log, "неразобранная строка от ядра"), 2u);
  // The line break right after the last word shows that the trailing blanks were cut.
  EXPECT_NE(log.find("[core] 12:00:00 first service line\n"), std::string::npos);
  EXPECT_NE(log.find("[core] 12:00:01 second\n"), std::string::npos);
  // The child got its three pipes and nothing of ours: not the log.
  const auto fds = nlohmann::json::parse(
      testing::read_file(fake.folder.path() / (std::to_string(pid) + ".fds")), nullptr, false);
  // A recording that does not parse gives a discarded value, which is no object and stops the test
  // here.
  ASSERT_TRUE(fds.is_object());
  for (const auto& [fd, target] : fds.items())
    EXPECT_EQ(target.get<std::string>().find("kuvo.log"), std::string::npos);
}

}  // namespace
}  // namespace kuvo_client
