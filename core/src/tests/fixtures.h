#pragma once
// Test fixtures of the service: captured standard error, a readable output, a tunnel
// driver that the test opens and closes, and a service record with a manual clock.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/clock/wait_clock.h"
#include "core/src/core_state.h"
#include "core/src/vpn/tunnel_driver.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore::testing {

// How long a test waits in real time for something that takes moments when the code is
// sound: a fault fails the test there instead of stalling it.
inline constexpr std::chrono::seconds kTestLimit{10};

// Runs `work` on a thread whose end nobody waits for (a std::async future would wait in
// its destructor), so that a test whose work got stuck still ends and fails.
template <typename Work>
auto detached_async(Work work) -> std::future<decltype(work())> {
  std::promise<decltype(work())> promise;
  auto future = promise.get_future();
  std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
    promise.set_value(work());
  }).detach();
  return future;
}

// Whether `done` holds within kTestLimit (real time).
bool eventually(const std::function<bool()>& done);

// Standard error goes to a temporary file until restore() or the end of the scope.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() { restore(); }

  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Everything written so far, as written.
  std::string text() const {
    std::string all;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(::fileno(file_), chunk, sizeof chunk, at);
      if (got <= 0) break;
      all.append(chunk, static_cast<std::size_t>(got));
      at += got;
    }
    return all;
  }

  // The lines written so far, a stamped one without its stamp ("HH:MM:SS ").
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    const std::string all = text();
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = all.substr(start, end - start);
      lines.push_back(stamped(line) ? line.substr(9) : line);
    }
    return lines;
  }

 private:
  static bool stamped(std::string_view line) {
    if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return false;
    for (const std::size_t digit : {0, 1, 3, 4, 6, 7}) {
      if (line[digit] < '0' || line[digit] > '9') return false;
    }
    return true;
  }

  std::FILE* file_;
  int saved_;
};

// The service's output end; what was written reads back as JSON lines.
class OutputPipe {
 public:
  OutputPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    read_ = ends[0];
    write_ = ends[1];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~OutputPipe() {
    ::close(read_);
    ::close(write_);
  }
  int write_end() const { return write_; }

  std::vector<nlohmann::json> lines() {
    char chunk[4096];
    for (ssize_t got; (got = ::read(read_, chunk, sizeof chunk)) > 0;)
      text_.append(chunk, static_cast<std::size_t>(got));
    std::vector<nlohmann::json> lines;
    for (std::size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(nlohmann::json::parse(text_.substr(start, end - start)));
    }
    return lines;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string text_;
};

// A tunnel whose bring-up, reload and stop each wait at a gate for a pass the test
// hands out; it records the steps in order.
class GatedTunnel final : public TunnelDriver {
 public:
  OrderReply bring_up(VpnService&, const VpnOrder& order) override {
    pass("up:" + order.link);
    return OrderOk{};
  }
  OrderReply reload(VpnService&, const VpnOrder& order) override {
    pass("reload:" + order.link);
    return OrderOk{};
  }
  void stop_run(VpnService&) override { pass("stop"); }
  void cleanup_orphans(VpnService&) override { record("cleanup"); }

  explicit GatedTunnel(int passes = 0) : passes_(passes) {}

  void let_through(int passes) {
    {
      const std::lock_guard hold(lock_);
      passes_ += passes;
    }
    signal_.notify_all();
  }
  // Blocks until `count` steps in all have reached the gate, at most `limit` (real
  // time); says whether they did.
  bool await_arrivals(int count, std::chrono::seconds limit = kTestLimit) {
    std::unique_lock hold(lock_);
    return signal_.wait_for(hold, limit, [&] { return arrivals_ >= count; });
  }
  std::vector<std::string> steps() {
    const std::lock_guard hold(lock_);
    return steps_;
  }

 private:
  void record(std::string step) {
    const std::lock_guard hold(lock_);
    steps_.push_back(std::move(step));
  }
  void pass(std::string step) {
    std::unique_lock hold(lock_);
    steps_.push_back(std::move(step));
    ++arrivals_;
    signal_.notify_all();
    signal_.wait(hold, [this] { return passes_ > 0; });
    --passes_;
  }

  std::mutex lock_;
  std::condition_variable signal_;
  int passes_;
  int arrivals_ = 0;
  std::vector<std::string> steps_;
};

// What the VPN side raised, in order, as event objects.
struct RecordedEvents {
  std::mutex lock;
  std::vector<nlohmann::json> events;

  std::vector<nlohmann::json> taken() {
    const std::lock_guard hold(lock);
    return events;
  }
};

VpnEvents recording_events(const std::shared_ptr<RecordedEvents>& record);

std::shared_ptr<VpnService> make_vpn(std::unique_ptr<TunnelDriver> tunnel,
                                     const std::shared_ptr<RecordedEvents>& record);

// A service record with no tunnel driver, a manual clock, a process end that returns,
// and its output on `output_fd`.
std::shared_ptr<CoreState> make_core(int output_fd = STDOUT_FILENO);

}  // namespace kuvocore::testing
