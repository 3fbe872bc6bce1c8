#pragma once
// One run of resolvectl, with the service's own rights (never its network ones), at
// most 5 s on the run's clock and at most 64 KiB of each output stream kept.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/src/clock/wait_clock.h"
#include "kuvo-common/io_error.h"

namespace kuvocore {

inline constexpr std::chrono::seconds kResolvectlLimit{5};
inline constexpr std::size_t kResolvectlOutputLimit = 64 * 1024;

struct ProgramRun {
  bool exited_zero = false;  // exited with status 0 within the limit
  std::string out;
  std::string err;
};

// The error is the system's reason the program could not be started.
using ProgramRunner =
    std::function<std::expected<ProgramRun, kuvo_common::IoError>(const std::vector<std::string>& args)>;

std::expected<ProgramRun, kuvo_common::IoError> run_limited(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::shared_ptr<WaitClock>& clock);

}  // namespace kuvocore
