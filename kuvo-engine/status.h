#pragma once
// The engine's status lines on standard output: one compact JSON object per line,
// keys in byte order, written whole under one lock.
#include <string>
#include <string_view>

#include "kuvo-common/restriction.h"

namespace kuvoengine {

// What a status line is about.
enum class ReportKind { Config, Create, Start, Protocol, Restriction, Stopped };

std::string_view report_kind_text(ReportKind kind);

// The text of a line without its line feed: {"ok":true} when `ok`, else
// {"error":…,"kind":…,"ok":false}. Invalid UTF-8 in `error` becomes U+FFFD.
std::string status_line(bool ok, ReportKind kind, std::string_view error);
std::string restriction_line(kuvo_common::Restriction code);
std::string stopped_line();

// Writes `text` and a line feed to `fd` in one write under `fd`'s writer lock.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write_line(std::string_view text);

 private:
  int fd_;
};

// The process-wide writer of standard output; every stdout line of the engine goes
// through it.
LineWriter& stdout_writer();

void send_status(bool ok, ReportKind kind, std::string_view error);
// Logs the new code at info and writes the restriction line.
void send_restriction(kuvo_common::Restriction code);
void send_stopped();

}  // namespace kuvoengine
