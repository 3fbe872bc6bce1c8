/*
 * Builds the engine's status lines as JSON text and sends them to standard output. The line
 * functions fill an nlohmann::json object, whose default map sorts its keys, so the order of the
 * assignments does not affect the text. The send functions hand that text to the shared stdout
 * writer, which adds the line feed and holds one process-wide lock until the line is out.
 */
#include "kuvo-engine/status.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kuvo-common/log.h"

namespace kuvoengine {

namespace {

constexpr kuvo_common::Logger kLog{"kuvoengine"};

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

// With its default error handler dump() throws on invalid UTF-8, so an error text with stray path
// bytes would cost the line. The indent of -1 keeps the object on one line, and line feeds inside
// strings come out escaped.
std::string dump(const nlohmann::json& line) {
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view report_kind_text(ReportKind kind) {
  switch (kind) {
    case ReportKind::Config: return "config";
    case ReportKind::Create: return "create";
    case ReportKind::Start: return "start";
    case ReportKind::Protocol: return "protocol";
    case ReportKind::Restriction: return "restriction";
    case ReportKind::Stopped: return "stopped";
  }
  return "";
}

std::string status_line(bool ok, ReportKind kind, std::string_view error) {
  nlohmann::json line;
  line["ok"] = ok;
  if (!ok) {
    line["kind"] = report_kind_text(kind);
    line["error"] = error;
  }
  return dump(line);
}

std::string restriction_line(kuvo_common::Restriction code) {
  nlohmann::json line;
  line["code"] = code;
  line["kind"] = report_kind_text(ReportKind::Restriction);
  line["ok"] = true;
  return dump(line);
}

std::string stopped_line() {
  nlohmann::json line;
  line["kind"] = report_kind_text(ReportKind::Stopped);
  line["ok"] = true;
  return dump(line);
}

void LineWriter::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  std::string_view rest = line;
  // One lock for every writer: the only writer per descriptor in practice is stdout.
  std::lock_guard lock(stdout_lock());
  // write() may take only part of the text, so the accepted bytes are dropped and the loop goes on
  // with the rest; EINTR tries again with nothing dropped.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone: the line is lost, the engine goes on
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

LineWriter& stdout_writer() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

void send_status(bool ok, ReportKind kind, std::string_view error) {
  stdout_writer().write_line(status_line(ok, kind, error));
}

void send_restriction(kuvo_common::Restriction code) {
  kLog.info("нода: причина отказа {}", code);
  stdout_writer().write_line(restriction_line(code));
}

void send_stopped() { stdout_writer().write_line(stopped_line()); }

}  // namespace kuvoengine
