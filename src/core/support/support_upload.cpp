/*
 * Sends the support report to the account server's chat and keeps a marker file that remembers a
 * failed attempt. An upload refreshes the marker, builds the report, opens a chat to get a token,
 * has the engine seal the text, and posts it as a multipart form. Failure writes the current time
 * into the marker and success removes it; retry_action later judges that time and the file's
 * modification time. Sealing runs in a child process fed by a second thread, and without a sealed
 * result the plain report is sent.
 */
#include "src/core/support/support_upload.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kuvo-common/process/spawn.h"
#include "kuvo/settings.h"
#include "src/core/api/api_client.h"
#include "src/core/files/write_all.h"
#include "src/core/log/client_log.h"
#include "src/core/paths/client_paths.h"

namespace kuvo_client {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Three days are 3 × 86400 = 259200 seconds; the extra second, with the >= test, lets a marker
// exactly three days old still be retried.
constexpr std::int64_t kMarkerMaxAgeSecs = 259201;  // more than three days
constexpr std::int64_t kAttemptUnderWaySecs = 600;
constexpr std::string_view kChatName = "Журнал с компьютера";
constexpr std::string_view kNotSealed = "журнал не запечатан на компьютере — сервер запечатает его сам";

// Writes the whole report and closes the pipe. SIGPIPE is blocked on this thread, so a
// sealer that died gives EPIPE here instead of ending the client.
bool feed_seal_input(const std::string& report, kuvo_common::Fd pipe) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The mask belongs to the calling thread and is not restored, so this function needs a thread of
  // its own, as seal_report gives it.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const bool ok = write_all(pipe.get(), report).has_value();
  // Closing the pipe is the sealer's end of input; a sealer that reads to the end would otherwise
  // go on waiting.
  pipe.reset();
  timespec none{};
  // Collects a SIGPIPE left pending by a failed write. The zero timeout makes the loop end as soon
  // as none is pending.
  while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
  return ok;
}

std::string read_text(const std::filesystem::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  return *ok ? std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}
             : std::string();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<void, ApiError> post_upload(ApiClient& api, const std::string& boundary,
                                          const std::string& body) {
  // Builds the request from the origin it is handed, so the same attempt works for whichever
  // origin with_fallback tries.
  const std::function<std::expected<bool, ApiError>(const Origin&)> attempt =
      [&](const Origin& origin) -> std::expected<bool, ApiError> {
    auto reply = api.current_agent()->perform(
        HttpRequest{.url = origin.url() + "/api/support/chat/upload",
                    .post = true,
                    .headers = {"Content-Type: multipart/form-data; boundary=" + boundary},
                    .body = body});
    // No reply at all is a Network error, while a reply outside 200–299 goes through
    // error_from_reply, which gets the status and body.
    if (!reply) return std::unexpected(ApiError{ApiErrorKind::Network, std::move(reply.error())});
    if (reply->status < 200 || reply->status > 299)
      return std::unexpected(error_from_reply(static_cast<int>(reply->status), reply->body));
    return true;
  };
  auto done = api.with_fallback<bool>("/api/support/chat/upload", attempt);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

// Writing and reading must overlap: with a large report, both pipes could fill and leave parent
// and child waiting for each other. A thread therefore writes the input while this one reads the
// output until it ends or the limit passes.
std::optional<std::string> seal_report(const std::filesystem::path& engine, const std::string& report,
                                       std::chrono::milliseconds limit) {
  auto child = kuvo_common::spawn(kuvo_common::SpawnRequest{.program = engine.string(),
                                                            .args = {"--seal-log"},
                                                            .env = {},
                                                            .stdin_mode = kuvo_common::Stdio::Pipe,
                                                            .stdout_mode = kuvo_common::Stdio::Pipe,
                                                            .stderr_mode = kuvo_common::Stdio::Null});
  if (!child || !child->stdin_pipe) return std::nullopt;
  bool fed = false;
  std::thread feeder([&fed, &report, pipe = std::move(child->stdin_pipe)]() mutable {
    fed = feed_seal_input(report, std::move(pipe));
  });
  std::string sealed;
  const auto deadline = SteadyClock::now() + limit;
  bool timed_out = false;
  for (;;) {
    // Worked out again on each turn, so many small reads or interrupted calls cannot stretch the
    // total wait beyond the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd watch{child->stdout_pipe.get(), POLLIN, 0};
    const int rc = ::poll(&watch, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // A poll timeout returns to the top, where the deadline check ends the loop.
    if (rc <= 0) continue;
    char buffer[64 * 1024];
    const ssize_t n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sealed.append(buffer, static_cast<std::size_t>(n));
  }
  // The order matters: the kill ends a stuck sealer, closing our read end stops it blocking on
  // output, and the feeder is joined once the child has been waited for. fed may be read only
  // after the join, as the feeder writes it.
  if (timed_out) child->kill();
  child->stdout_pipe.reset();  // a feeder still writing gets EPIPE once the sealer is gone
  const auto status = child->wait();
  feeder.join();
  // Output counts only if the whole report was written, the child exited with 0 and the text
  // begins with kSealMagic; partial output is dropped.
  if (timed_out || !fed || !status || status->code() != 0 || sealed.size() < kSealMagic.size() ||
      !sealed.starts_with(kSealMagic))
    return std::nullopt;
  return sealed;
}

// Spaces and colons become hyphens: “1970-01-01 00:00:00” gives
// “kuvo-linux-1970-01-01-00-00-00.txt”.
std::string upload_file_name(std::string_view timestamp) {
  std::string stamp(timestamp);
  for (char& c : stamp)
    if (c == ' ' || c == ':') c = '-';
  return fmt::format("kuvo-linux-{}.txt", stamp);
}

// Each part opens with “--” and the boundary, and the last line adds a closing “--”. The boundary
// must match the one in the request's Content-Type header and must not occur inside the payload.
std::string multipart_body(std::string_view boundary, std::string_view token, std::string_view text,
                           std::string_view file_name, std::string_view payload) {
  constexpr std::string_view kField = "--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n";
  std::string body = fmt::format(kField, boundary, "token", token);
  body += fmt::format(kField, boundary, "text", text);
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\n",
      boundary, file_name);
  // Appended as raw bytes, so sealed output passes unchanged under the text/plain heading.
  body += payload;
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

std::filesystem::path send_pending_path() { return logs_dir() / "send-pending"; }

void clear_send_pending() {
  std::error_code ignored;
  std::filesystem::remove(send_pending_path(), ignored);
}

// Age is tested before the modification time, so an outdated marker is deleted even if the file
// was touched a moment ago.
RetryAction retry_action(std::string_view marker, std::int64_t now_secs,
                         std::optional<std::int64_t> mtime_secs) {
  const auto start = marker.find_first_not_of(" \t\r\n\f\v");
  std::string_view text = start == std::string_view::npos ? std::string_view() : marker.substr(start);
  // For blank text find_last_not_of gives npos, and npos + 1 wraps to 0, which leaves an empty
  // view.
  text = text.substr(0, text.find_last_not_of(" \t\r\n\f\v") + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t failed_at = 0;
  bool digits = !text.empty();
  for (char c : text) {
    // The bound is tested before multiplying: a value up to (UINT64_MAX - 9) / 10 can take one
    // more digit without overflow.
    if (c < '0' || c > '9' || failed_at > (UINT64_MAX - 9) / 10) {
      digits = false;
      break;
    }
    failed_at = failed_at * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // An unreadable or empty marker counts as failed at time 0, so with a normal clock its age is
  // decades and it is deleted.
  if (!digits) failed_at = 0;
  // A failure time in the future gives age 0 and not a negative number, so such a marker is kept.
  const std::int64_t age = now_secs > 0 && static_cast<std::uint64_t>(now_secs) > failed_at
                               ? now_secs - static_cast<std::int64_t>(failed_at)
                               : 0;
  if (age >= kMarkerMaxAgeSecs) return RetryAction::Delete;
  // A file touched 599 seconds ago means Stop, one touched 600 seconds ago means Retry. A
  // modification time ahead of the clock does not hold the retry back.
  if (mtime_secs && *mtime_secs <= now_secs && now_secs - *mtime_secs < kAttemptUnderWaySecs)
    return RetryAction::Stop;
  return RetryAction::Retry;
}

bool upload_support_log(const SupportSnapshot& snapshot, const std::string& account, ApiClient& api,
                        const std::filesystem::path& engine) {
  bool had_marker = false;
  const std::string marker = read_text(send_pending_path(), &had_marker);
  // Writes the same content back to renew the modification time while the recorded failure time
  // stays. A retry check in the next ten minutes then stops instead of starting a second upload.
  if (had_marker) std::ofstream(send_pending_path(), std::ios::binary | std::ios::trunc) << marker;

  const std::string report = build_support_report(snapshot);
  // Returns false so that each failing step can log, mark and leave in one statement. The
  // directory is made first because ofstream does not create it.
  auto fail = [](std::string_view text) {
    log_line(kClientPrefix, fmt::format("журнал не отправлен: {}", text));
    std::error_code ignored;
    std::filesystem::create_directories(logs_dir(), ignored);
    std::ofstream(send_pending_path(), std::ios::binary | std::ios::trunc) << unix_now();
    return false;
  };
  nlohmann::ordered_json start_body;
  start_body["code"] = account;
  start_body["name"] = kChatName;
  auto started = api.post("/api/support/chat/start", start_body.dump());
  if (!started) return fail(started.error().message);
  const auto reply = nlohmann::json::parse(*started, nullptr, false);
  const auto token = reply.is_object() ? reply.find("token") : reply.end();
  // Broken JSON parses to a discarded value, which is not an object, so it ends here together with
  // a missing or non-string token.
  if (!reply.is_object() || token == reply.end() || !token->is_string()) return fail("Пустой ответ сервера");

  const std::string file_name = upload_file_name(report_timestamp());
  const std::string text =
      fmt::format("Журнал приложения для компьютера (linux, {})", kuvo::settings::client_version);
  auto sealed = seal_report(engine, report);
  if (!sealed) log_line(kClientPrefix, kNotSealed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The clock in nanoseconds makes the boundary differ from one upload to the next.
  const std::string boundary = fmt::format("kuvo{}", nanos < 0 ? 0 : nanos);
  const std::string body =
      multipart_body(boundary, token->get<std::string>(), text, file_name, sealed ? *sealed : report);
  auto uploaded = post_upload(api, boundary, body);
  if (!uploaded) return fail(uploaded.error().message);
  clear_send_pending();
  // The logged size is that of the plain report, not of the sealed text or the form around it.
  log_line(kClientPrefix, fmt::format("журнал для поддержки отправлен ({} байт)", report.size()));
  return true;
}

}  // namespace kuvo_client
