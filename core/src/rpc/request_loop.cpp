/*
 * Splits the input into lines and serves each valid request on a detached thread, so a slow method
 * does not hold up the next. The reading thread checks and parses a line, counts the request as in
 * flight and starts its thread, which dispatches it and writes the reply. Replies can therefore
 * come in another order than the requests. When reading ends, the same thread runs the teardown,
 * with the in-flight count covering the threads still at work.
 */
#include "core/src/rpc/request_loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/src/log/service_log.h"
#include "core/src/rpc/output.h"
#include "core/src/teardown.h"
#include "kuvo-common/unicode.h"

namespace kuvocore {

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::string_view kUnparsed = "неразобранный запрос: {}";
constexpr std::string_view kPanic = "паника в {}";
constexpr std::string_view kInternalFault = "внутренняя ошибка ядра в {}";

enum class LineOutcome { Go, Stop };

// Counts a request from the moment it is read until its reply is written.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<CoreState> core) : core_(std::move(core)) {
    const std::lock_guard hold(core_->requests_lock);
    ++core_->requests_in_flight;
  }
  InFlight(InFlight&&) noexcept = default;
  ~InFlight() {
    // A moved-from counter holds no core, so only the last owner takes the request off the count.
    if (!core_) return;
    {
      const std::lock_guard hold(core_->requests_lock);
      --core_->requests_in_flight;
    }
    core_->requests_signal.notify_all();
  }

 private:
  std::shared_ptr<CoreState> core_;
};

LineOutcome serve_line(const std::shared_ptr<CoreState>& core, std::string_view line,
                       const Dispatcher& dispatch) {
  // Bad UTF-8 ends the whole loop, not just this line; requests already started go on.
  if (!kuvo_common::is_valid_utf8(line)) return LineOutcome::Stop;
  const std::string_view body = kuvo_common::record_line_body(line);
  if (!body.empty()) {
    auto request = parse_request(body);
    if (!request) {
      log_rpc(fmt::format(fmt::runtime(kUnparsed), request.error()));
    } else {
      // Counted on the reading thread before the new one exists, so the teardown that follows the
      // loop cannot miss a request whose thread has yet to run.
      InFlight counted(core);
      try {
        // The request is copied, not moved, because the fallback below needs it if the thread
        // cannot start.
        std::thread([core, request = *request, dispatch, counted = std::move(counted)] {
          handle_request(core, request, dispatch);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: serve it here rather than drop it.
        handle_request(core, *request, dispatch);
      }
    }
  }
  return core->stop ? LineOutcome::Stop : LineOutcome::Go;
}

}  // namespace

void handle_request(const std::shared_ptr<CoreState>& core, const Request& request,
                    const Dispatcher& dispatch) {
  const std::string method = request.method;
  MethodResult result;
  try {
    result = dispatch(request, core);
  } catch (...) {
    log_rpc(fmt::format(fmt::runtime(kPanic), method));
    send_reply(*core, request.id, nullptr, fmt::format(fmt::runtime(kInternalFault), method));
    return;
  }
  // An empty result writes nothing, while a JSON null still gets a reply that carries just the id.
  if (result) send_reply(*core, request.id, *result, "");
}

void run_request_loop(const std::shared_ptr<CoreState>& core, int input_fd, Dispatcher dispatch) {
  std::vector<char> buffer(kReadBuffer);
  std::string pending;
  std::size_t searched = 0;  // bytes of `pending` known to hold no line feed
  bool go = true;
  while (go) {
    const ssize_t got = ::read(input_fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data came; this is not the end of the input.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of input (or a closed or failing input): what is left is the last line.
      if (!pending.empty()) serve_line(core, pending, dispatch);
      break;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    // Starting at `searched` avoids rescanning a long partial line: with "ab" pending and "c\n"
    // arriving, the search begins at 2 and finds the feed at 3.
    for (std::size_t end; go && (end = pending.find('\n', std::max(start, searched))) != std::string::npos;
         start = end + 1) {
      go = serve_line(core, std::string_view(pending).substr(start, end + 1 - start), dispatch) ==
           LineOutcome::Go;
    }
    // Only the unfinished tail stays. If the loop ran out of feeds, the tail holds none, so all of
    // it counts as searched.
    pending.erase(0, start);
    searched = pending.size();
  }
  teardown(core);
}

}  // namespace kuvocore
