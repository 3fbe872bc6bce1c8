#pragma once
// Threads that end before their owner does: the owner's end asks each of them to stop
// and waits for it, so that such a thread may read what the owner holds without a
// shared lifetime. Threads that have finished are joined when the next one starts.
// The owner must never end on one of its own threads (it would wait for itself).
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kuvocore {

class JoinedThreads {
 public:
  JoinedThreads() = default;
  ~JoinedThreads();
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;

  // Runs `work` on a new thread; its token says when the owner is ending. False when no
  // thread could be made or the owner has begun to end.
  bool start(std::function<void(std::stop_token)> work);

  // Asks every thread to stop and waits for all of them; nothing starts afterwards.
  void stop_and_join();

 private:
  struct Entry {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  std::mutex lock_;
  std::list<Entry> threads_;  // a list: a running thread keeps a pointer to its entry
  bool ending_ = false;       // under lock_
};

}  // namespace kuvocore
