#pragma once
// Worker threads with a stack size of our choosing (std::thread takes none): the client
// runs many short-lived threads (one per account-server request), and the default 8 MiB
// each is address space wasted.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>

namespace kuvo_client {

// Account-server requests, downloads and the support report's work.
inline constexpr std::size_t kRequestThreadStack = 512 * 1024;
// The show-marker watcher.
inline constexpr std::size_t kWatcherThreadStack = 64 * 1024;
// Reapers of child processes the client does not wait for itself.
inline constexpr std::size_t kReaperThreadStack = 32 * 1024;

// Starts `work` on a new detached thread. When the thread cannot be made, the error
// comes back and `work` is dropped uncalled.
std::expected<void, std::error_code> start_detached_thread(std::size_t stack_size,
                                                           std::function<void()> work);

// Threads whose owner's end waits for them: such a thread may use what lives as long as
// its owner, and no thread is left running (in the middle of a TLS exchange, say) when
// the process ends. Finished threads are joined when the next one starts. The owner
// must never end on one of its own threads (it would wait for itself).
class JoinedSmallThreads {
 public:
  explicit JoinedSmallThreads(std::size_t stack_size) : stack_size_(stack_size) {}
  ~JoinedSmallThreads() { join_all(); }
  JoinedSmallThreads(const JoinedSmallThreads&) = delete;
  JoinedSmallThreads& operator=(const JoinedSmallThreads&) = delete;

  // Starts `work` on a new thread; false (and `work` dropped uncalled) when none could
  // be made.
  bool start(std::function<void()> work);
  // Waits for every thread started so far.
  void join_all();

 private:
  struct Entry {
    std::atomic<bool> done{false};
    pthread_t thread{};
  };

  const std::size_t stack_size_;
  std::mutex lock_;
  std::list<Entry> threads_;  // a list: a running thread keeps a pointer to its entry
};

}  // namespace kuvo_client
