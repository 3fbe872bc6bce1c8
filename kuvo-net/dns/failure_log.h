#pragma once
// The limit on the exchanges' failure lines: at most five a wall-clock second across
// the process; the count of what a stormy second left out is written as one warn line
// with the first failure of a later second.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "kuvo-common/runtime/clock.h"

namespace kuvo_net::dns {

class FailureLogLimit {
 public:
  static constexpr std::uint32_t kLinesPerSecond = 5;

  // Writes `line` at info level (target kuvo_net::dns::transport) unless this second
  // already had five.
  void write(const kuvo_common::runtime::Clock& clock, std::string_view line);

 private:
  std::atomic<std::int64_t> second_{-1};
  std::atomic<std::uint32_t> count_{0};
};

// The process-wide limit every exchange shares.
FailureLogLimit& failure_log_limit();

}  // namespace kuvo_net::dns
