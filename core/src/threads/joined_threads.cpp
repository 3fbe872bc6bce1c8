/*
 * Keeps a list of threads under one lock, but takes entries out of it before joining them, so that
 * no join happens with the lock held.
 */
#include "core/src/threads/joined_threads.h"

#include <system_error>
#include <utility>

namespace kuvocore {

JoinedThreads::~JoinedThreads() { stop_and_join(); }

bool JoinedThreads::start(std::function<void(std::stop_token)> work) {
  std::list<Entry> finished;  // joined once the lock is released
  const std::lock_guard hold(lock_);
  if (ending_) return false;
  for (auto it = threads_.begin(); it != threads_.end();) {
    // Read before the splice, after which the iterator walks the other list.
    const auto next = std::next(it);
    if (it->done.load()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  Entry& entry = threads_.emplace_back();
  try {
    entry.thread = std::jthread([&entry, work = std::move(work)](std::stop_token stop) {
      work(std::move(stop));
      entry.done = true;
    });
  } catch (const std::system_error&) {
    // Without this an entry with no thread would stay, never marked done.
    threads_.pop_back();
    return false;
  }
  return true;
}

void JoinedThreads::stop_and_join() {
  std::list<Entry> running;
  {
    const std::lock_guard hold(lock_);
    ending_ = true;
    running.swap(threads_);
  }
  // All are asked before any is joined, so they wind down side by side.
  for (Entry& entry : running) entry.thread.request_stop();
  running.clear();  // joins
}

}  // namespace kuvocore
