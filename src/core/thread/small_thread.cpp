/*
 * Starts pthreads with a chosen stack size, either detached or kept in a list to be joined. Both
 * ways go through start_thread, which moves the closure to the heap and hands it to run on the new
 * thread. JoinedSmallThreads marks an entry done when its work returns, joins such entries at the
 * next start and the rest in join_all. Its lock guards the list but is never held during a join.
 */
#include "src/core/thread/small_thread.h"

#include <pthread.h>

#include <memory>

namespace kuvo_client {

namespace {

// Destroys the attribute object on every path out.
class ThreadAttributes {
 public:
  ThreadAttributes() : status_(::pthread_attr_init(&attr_)) {}
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() {
    // Only an object whose init succeeded may be destroyed.
    if (status_ == 0) ::pthread_attr_destroy(&attr_);
  }
  int status() const { return status_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int status_;
};

void* run(void* raw) {
  // Takes ownership back, so the closure is freed when the work returns.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(raw));
  (*work)();
  return nullptr;
}

// The pthread calls return the error number itself and do not set errno.
std::unexpected<std::error_code> failed(int status) {
  return std::unexpected(std::error_code(status, std::generic_category()));
}

enum class Joining { Detached, Joinable };

std::expected<pthread_t, std::error_code> start_thread(std::size_t stack_size, Joining joining,
                                                       std::function<void()> work) {
  ThreadAttributes attributes;
  if (attributes.status() != 0) return failed(attributes.status());
  // Fails with EINVAL for a size below the system's minimum stack.
  if (const int status = ::pthread_attr_setstacksize(attributes.get(), stack_size); status != 0)
    return failed(status);
  const int state = joining == Joining::Detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE;
  if (const int status = ::pthread_attr_setdetachstate(attributes.get(), state); status != 0)
    return failed(status);
  // On the heap because this function may return before the new thread reads the closure. If
  // creation fails, the pointer still owns it and frees it uncalled.
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread;
  if (const int status = ::pthread_create(&thread, attributes.get(), run, owned.get()); status != 0)
    return failed(status);
  owned.release();  // the thread owns it now
  return thread;
}

}  // namespace

std::expected<void, std::error_code> start_detached_thread(std::size_t stack_size,
                                                           std::function<void()> work) {
  const auto started = start_thread(stack_size, Joining::Detached, std::move(work));
  if (!started) return std::unexpected(started.error());
  return {};
}

bool JoinedSmallThreads::start(std::function<void()> work) {
  std::list<Entry> finished;  // joined once the lock is released
  bool made = false;
  {
    const std::lock_guard hold(lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Taken before the splice, after which the iterator would walk the other list.
      const auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    // Added before the thread starts, since the closure keeps a reference to it. The lock is held
    // until the thread id is stored, so no other call can join a half-filled entry.
    Entry& entry = threads_.emplace_back();
    const auto started = start_thread(stack_size_, Joining::Joinable, [&entry, work = std::move(work)] {
      work();
      entry.done = true;
    });
    made = started.has_value();
    if (made)
      entry.thread = *started;
    else
      threads_.pop_back();
  }
  for (Entry& entry : finished) ::pthread_join(entry.thread, nullptr);
  return made;
}

void JoinedSmallThreads::join_all() {
  // Swapped out under the lock and joined without it, so work that calls start meanwhile is not
  // blocked. A thread started after the swap is not waited for here.
  std::list<Entry> running;
  {
    const std::lock_guard hold(lock_);
    running.swap(threads_);
  }
  for (Entry& entry : running) ::pthread_join(entry.thread, nullptr);
}

}  // namespace kuvo_client
