#pragma once
// The client's side of the service link: kuvocore started beside our executable, one
// JSON request a line on its standard input, replies and events read by two reader
// threads and handed to the UI thread through the UI loop. Every member runs on the UI
// thread; a completion runs at most once, on the UI thread, and never inside
// send_core_request itself. Each start has a generation; lines of an older child are
// dropped. A child that dies young is restarted after a back-off instead of at once,
// so a service that crashes on start does not respawn in a busy loop.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kuvo-common/process/child.h"
#include "kuvo-common/process/poll_clock.h"
#include "src/core/clock/client_clock.h"
#include "src/core/link/core_message.h"
#include "src/core/loop/timer_service.h"
#include "src/core/loop/ui_loop.h"

namespace kuvo_client {

class AppController;

// Called with the controller, the reply's result (null when none) and an error text
// (empty on success).
using ReplyCompletion =
    std::function<void(AppController& controller, const nlohmann::json& result, const std::string& error)>;

// The failure texts that completions receive.
inline constexpr std::string_view kCoreNotRunning = "ядро не запущено";
inline constexpr std::string_view kCoreNotAnswering = "ядро не отвечает";
inline constexpr std::string_view kCoreStopped = "ядро остановлено";

// The first line of a restart back-off and its ceiling; a child that lived at least
// kCoreShortLife restarts at once and resets the back-off.
inline constexpr std::chrono::milliseconds kCoreRestartFirst{1000};
inline constexpr std::chrono::milliseconds kCoreRestartMost{30'000};
inline constexpr std::chrono::milliseconds kCoreShortLife{10'000};
// How long a shutdown waits for the child to end, and how often it asks.
inline constexpr std::chrono::milliseconds kCoreShutdownLimit{5000};
inline constexpr std::chrono::milliseconds kCoreShutdownStep{25};

struct CoreLinkSetup {
  UiLoop& loop;
  TimerService& timers;
  const Clock& clock;
  kuvo_common::PollClock& poll_clock;
  // kuvocore beside our executable; never looked up on PATH.
  std::filesystem::path program;
  // Run on the UI thread for every message a reader produced, with its generation.
  std::function<void(std::uint64_t generation, CoreMessage message)> deliver;
  // Run on the UI thread after failures were queued: takes and calls them.
  std::function<void()> drain;
};

struct DeferredFailure {
  ReplyCompletion completion;
  std::string error;
};

class CoreLink {
 public:
  explicit CoreLink(CoreLinkSetup setup);
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;
  ~CoreLink();

  // Starts the service unless it runs; true when one runs afterwards.
  bool start_core();
  void send_core_request(std::string_view method, const nlohmann::json& params, ReplyCompletion done = {});
  // Delivers `error` to `done` on a later turn of the UI loop (nothing without `done`).
  void queue_core_failure(ReplyCompletion done, std::string error);
  std::vector<DeferredFailure> take_deferred_failures();

  bool is_current(std::uint64_t generation) const { return generation == generation_; }
  // The completion registered under `id`, taken out; empty when none is pending.
  ReplyCompletion take_pending(std::uint64_t id);
  // The child ended on its own: logs it, drops the input and the child and returns the
  // pending completions (in id order) for the caller to fail. Nothing when stopping.
  std::optional<std::vector<ReplyCompletion>> on_unexpected_exit();
  // Starts the next child at once or after the back-off, by the last one's life.
  void restart_after_exit();
  // The shutdown's part on the link: the shutdown line, then up to five seconds for the
  // child to end before it is killed. The link never starts a child again. The child's
  // exit code when it ended by itself.
  std::optional<int> stop();

  bool stopping() const { return stopping_; }
  std::uint64_t generation() const { return generation_; }
  std::optional<pid_t> service_pid() const;

  // The last state event said connected.
  bool tunnel_up = false;

 private:
  void release_child();
  void start_readers(kuvo_common::Child& child);

  CoreLinkSetup setup_;
  std::vector<DeferredFailure> deferred_;
  kuvo_common::Fd input_;
  std::unique_ptr<kuvo_common::Child> process_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, ReplyCompletion> pending_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point started_at_{};
  std::chrono::milliseconds restart_delay_ = kCoreRestartFirst;
  std::unique_ptr<Timer> restart_timer_;
};

// The request line: {"id":…,"method":…[,"params":…]} and a line feed, compact.
std::string core_request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params);

}  // namespace kuvo_client
