/*
 * Spawns the service, writes requests to its stdin pipe and matches replies to completions by id.
 * Two detached reader threads turn its output into loop posts and log lines; they hold no pointer
 * to the link, only copies of the callback and the generation and a reference to the loop, which
 * has to outlive them. A failed send goes to a deferred list that the drain callback empties
 * later. After an exit, on_unexpected_exit has to run before restart_after_exit, because
 * start_core spawns nothing while the input pipe is still valid.
 */
#include "src/core/link/core_link.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <system_error>
#include <thread>

#include "kuvo-common/process/line_reader.h"
#include "kuvo-common/process/spawn.h"
#include "src/core/link/process_environment.h"
#include "src/core/log/client_log.h"
#include "src/core/thread/small_thread.h"

namespace kuvo_client {
namespace {

constexpr std::string_view kNotFound = "ядро не найдено: {}";
constexpr std::string_view kNotStarted = "ядро не запустилось: {}";
constexpr std::string_view kUnparsedLine = "неразобранная строка от ядра";
constexpr std::string_view kProcessEnded = "процесс ядра завершился";
constexpr std::string_view kKilling = "ядро не завершилось вовремя — убиваем";
// Written as is: the service answers it with id 0, which nobody waits for.
constexpr std::string_view kShutdownLine = "{\"id\":0,\"method\":\"shutdown\"}\n";

void log_client(std::string_view text) { log_line(kClientPrefix, text); }

// A pipe may take only part of the bytes, so the rest is offered again: when 60 of 100 are taken,
// the next write starts at byte 60. An interrupted call is repeated. Any other error gives up, and
// part of the line may then already be in the pipe.
bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs `work` on a detached thread of the default size; false when none could be made.
bool start_reader(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Waits for a child that nobody waits for any more, so it never stays a zombie. When
// no thread can be made, the handle goes here: that kills and reaps it at once.
void reap_in_background(std::unique_ptr<kuvo_common::Child> child) {
  if (!child) return;
  // Shared ownership makes the thread's closure copyable, which a captured unique_ptr would
  // prevent. Whichever copy goes last destroys the handle.
  auto shared = std::shared_ptr<kuvo_common::Child>(std::move(child));
  const auto started = start_detached_thread(kReaperThreadStack, [shared] { (void)shared->wait(); });
  (void)started;
}

// Runs on a reader thread and touches nothing of the link: each message travels to the UI thread
// in a posted closure, with the generation it was read under. CoreExited is posted after the last
// line, so the messages read earlier are queued before it.
void read_core_stdout(std::uint64_t generation, std::shared_ptr<kuvo_common::LineReader> reader, UiLoop& loop,
                      std::function<void(std::uint64_t, CoreMessage)> deliver) {
  while (auto line = reader->next_line()) {
    ParsedCoreLine parsed = parse_core_line(*line);
    if (parsed.kind == CoreLineKind::Unparsed) log_client(kUnparsedLine);
    if (parsed.kind != CoreLineKind::Message) continue;
    loop.post([deliver, generation, message = std::move(*parsed.message)] { deliver(generation, message); });
  }
  loop.post([deliver, generation] { deliver(generation, CoreExited{}); });
}

void read_core_stderr(std::shared_ptr<kuvo_common::LineReader> reader) {
  while (auto line = reader->next_line()) {
    std::string_view text = *line;
    // Only the end is stripped: a carriage return before the line feed stays out of the log, while
    // indentation is kept.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\v' || text.back() == '\f'))
      text.remove_suffix(1);
    log_line(kServicePrefix, text);
  }
}

}  // namespace

std::string core_request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  // ordered_json keeps the order of insertion, so id comes first; the plain json type would sort
  // the keys.
  nlohmann::ordered_json request;
  request["id"] = id;
  request["method"] = std::string(method);
  if (!params.is_null()) request["params"] = params;
  // Invalid UTF-8 is replaced here, where the default handler would throw. Line feeds inside
  // strings are escaped by dump, so the one appended is the only one and a request stays on one
  // line.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

CoreLink::CoreLink(CoreLinkSetup setup)
    : setup_(std::move(setup)), restart_timer_(setup_.timers.make_timer()) {}

CoreLink::~CoreLink() = default;

bool CoreLink::start_core() {
  // A valid input pipe is the sign of a running child; on_unexpected_exit and stop both reset it.
  if (input_.valid()) return true;
  if (std::getenv("KUVO_TEST_INSTANCE") != nullptr) return false;
  // With an error_code the check does not throw on a failed lookup; the program then counts as not
  // found.
  std::error_code ignored;
  if (!std::filesystem::exists(setup_.program, ignored)) {
    log_client(fmt::format(fmt::runtime(kNotFound), setup_.program.string()));
    return false;
  }
  auto child = kuvo_common::spawn({.program = setup_.program.string(),
                                   .args = {},
                                   .env = process_environment(),
                                   .stdin_mode = kuvo_common::Stdio::Pipe,
                                   .stdout_mode = kuvo_common::Stdio::Pipe,
                                   .stderr_mode = kuvo_common::Stdio::Pipe});
  if (!child) {
    log_client(fmt::format(fmt::runtime(kNotStarted), child.error().text()));
    return false;
  }
  // Has to change before start_readers, which copies it for the threads. Messages still queued
  // from an earlier child then fail is_current.
  ++generation_;
  stopping_ = false;
  started_at_ = setup_.clock.monotonic_now();
  // The link holds the write end itself, so resetting input_ closes the child's stdin without
  // touching the process handle.
  input_ = std::move(child->stdin_pipe);
  release_child();
  process_ = std::make_unique<kuvo_common::Child>(std::move(*child));
  start_readers(*process_);
  return true;
}

void CoreLink::start_readers(kuvo_common::Child& child) {
  auto out = std::make_shared<kuvo_common::LineReader>(std::move(child.stdout_pipe));
  auto err = std::make_shared<kuvo_common::LineReader>(std::move(child.stderr_pipe));
  const std::uint64_t generation = generation_;
  UiLoop& loop = setup_.loop;
  // Without its stdout reader the child could never be heard: it counts as ended at once.
  if (!start_reader([generation, out, &loop, deliver = setup_.deliver] {
        read_core_stdout(generation, out, loop, deliver);
      }))
    loop.post([generation, deliver = setup_.deliver] { deliver(generation, CoreExited{}); });
  start_reader([err] { read_core_stderr(err); });
}

void CoreLink::release_child() { reap_in_background(std::move(process_)); }

void CoreLink::send_core_request(std::string_view method, const nlohmann::json& params,
                                 ReplyCompletion done) {
  // Ids start at 1, which leaves 0 to the shutdown line. A failed send uses up its id too, so no
  // later request gets the same one.
  const std::uint64_t id = next_id_++;
  const std::string line = core_request_line(id, method, params);
  if (!input_.valid()) return queue_core_failure(std::move(done), std::string(kCoreNotRunning));
  if (!write_whole(input_.get(), line))
    return queue_core_failure(std::move(done), std::string(kCoreNotAnswering));
  // Registering after the write cannot miss the reply, since replies are handled on the UI thread,
  // which is busy here. Without a completion there is no entry, and take_pending finds nothing for
  // that reply.
  if (done) pending_.emplace(id, std::move(done));
}

void CoreLink::queue_core_failure(ReplyCompletion done, std::string error) {
  if (!done) return;
  deferred_.push_back({std::move(done), std::move(error)});
  // One drain is posted per failure, yet the first takes the whole list: after two failures in one
  // turn, the second drain may find it empty.
  setup_.loop.post(setup_.drain);
}

// The list is emptied before the completions run, so a failure queued by one of them goes into a
// fresh list.
std::vector<DeferredFailure> CoreLink::take_deferred_failures() { return std::exchange(deferred_, {}); }

ReplyCompletion CoreLink::take_pending(std::uint64_t id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return {};
  ReplyCompletion done = std::move(it->second);
  // Erased before the completion is handed out, so a second reply with the same id finds nothing.
  pending_.erase(it);
  return done;
}

std::optional<std::vector<ReplyCompletion>> CoreLink::on_unexpected_exit() {
  if (stopping_) return std::nullopt;
  log_client(kProcessEnded);
  // From here on sends fail with kCoreNotRunning, and start_core may spawn again.
  input_.reset();
  release_child();
  tunnel_up = false;
  std::vector<ReplyCompletion> failed;
  for (auto& [id, done] : std::exchange(pending_, {})) failed.push_back(std::move(done));
  return failed;
}

void CoreLink::restart_after_exit() {
  if (stopping_) return;
  const auto lived = setup_.clock.monotonic_now() - started_at_;
  if (lived >= kCoreShortLife) {
    restart_delay_ = kCoreRestartFirst;
    start_core();
    return;
  }
  // Short lives in a row wait 1, 2, 4, 8, 16 and then 30 seconds, as the doubled 32 is cut to
  // kCoreRestartMost.
  const auto delay = restart_delay_;
  restart_delay_ = std::min(restart_delay_ * 2, kCoreRestartMost);
  restart_timer_->start_single(delay, [this] {
    if (!stopping_) start_core();
  });
}

std::optional<int> CoreLink::stop() {
  // Set first, so that the CoreExited which the ending child causes is not taken for a crash:
  // on_unexpected_exit and restart_after_exit both return at once.
  stopping_ = true;
  restart_timer_->stop();
  if (input_.valid()) {
    (void)write_whole(input_.get(), kShutdownLine);
    // Closing the pipe also gives the child an end of input, even when the shutdown line could not
    // be written.
    input_.reset();
  }
  std::optional<int> code;
  if (process_) {
    auto& clock = setup_.poll_clock;
    const auto deadline = clock.now() + kCoreShutdownLimit;
    bool ended = false;
    while (true) {
      auto state = process_->try_wait();
      // An error or an exit status ends the loop, and only the status gives a code. An empty value
      // means that the child still runs.
      if (!state || state->has_value()) {
        if (state) code = (*state)->code();
        ended = true;
        break;
      }
      const auto now = clock.now();
      // The step is cut to the time left: 10 ms before the deadline the wait is 10 ms, not 25. A
      // false from wait_until ends the waiting early, and the child is then killed.
      if (now >= deadline || !clock.wait_until(std::min(now + kCoreShutdownStep, deadline))) break;
    }
    if (!ended) {
      log_client(kKilling);
      kuvo_common::kill_and_wait(*process_);
    }
    process_.reset();
  }
  tunnel_up = false;
  return code;
}

std::optional<pid_t> CoreLink::service_pid() const {
  if (!process_) return std::nullopt;
  return process_->pid();
}

}  // namespace kuvo_client
