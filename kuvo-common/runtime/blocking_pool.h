#pragma once
// The thread pool for blocking work (getaddrinfo, child processes, /proc scans, file
// saves), kept apart from the worker threads so that those never block. Threads are
// started on demand up to a maximum and leave after a while without work. Use it
// through spawn_blocking() (spawn_blocking.h); this class is the plumbing.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kuvo_common::runtime {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;
  static constexpr std::chrono::seconds kIdleTimeout{10};

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::string thread_name = "kuvo-blocking",
                        std::chrono::milliseconds idle_timeout = kIdleTimeout);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; a job submitted after shutdown runs on the calling thread.
  void submit(std::move_only_function<void()> job);
  // Runs the queued jobs, then waits for every pool thread to end. Idempotent.
  void shutdown();

  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kuvo_common::runtime
