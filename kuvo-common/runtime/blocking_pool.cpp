/*
 * Runs blocking jobs on detached threads that share one State through a shared_ptr. Submitting
 * queues the job, then wakes an idle thread, starts a new one or leaves the job to a busy one.
 * Threads exit when idle too long or stopping, and shutdown waits until their count is zero. One
 * mutex guards the state and is released while a job runs.
 */
#include "kuvo-common/runtime/blocking_pool.h"

#include <pthread.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kuvo_common::runtime {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable all_gone;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::size_t max_threads;
  std::string thread_name;
  std::chrono::milliseconds idle_timeout;
};

namespace {

void pool_thread(std::shared_ptr<BlockingPool::State> state) {
  // Linux allows 15 characters plus the terminator; a longer name would be rejected.
  pthread_setname_np(pthread_self(), state->thread_name.substr(0, 15).c_str());
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    // Tested only once the queue is empty, so jobs queued before shutdown still run.
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->work.wait_for(lock, state->idle_timeout,
                                            [&] { return !state->jobs.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;  // idle too long
  }
  --state->threads;
  if (state->threads == 0) state->all_gone.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name,
                           std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  // With a maximum of 0 no thread could ever start.
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->thread_name = std::move(thread_name);
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    job();
    return;
  }
  state_->jobs.push_back(std::move(job));
  // The new job is already counted. With one idle thread, a first job wakes it; a second arriving
  // before it wakes sees 1 >= 2 fail and gets a new thread.
  if (state_->idle >= state_->jobs.size()) {
    state_->work.notify_one();
    return;
  }
  if (state_->threads < state_->max_threads) {
    // Counted before the thread starts, so shutdown cannot see zero too early.
    ++state_->threads;
    try {
      std::thread(pool_thread, state_).detach();
    } catch (const std::system_error&) {
      --state_->threads;  // the job waits for a running thread
      if (state_->threads == 0) {
        // The lock was held since the push, so the last entry is still this job.
        auto queued = std::move(state_->jobs.back());
        state_->jobs.pop_back();
        lock.unlock();
        queued();
      }
    }
  }
}

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->all_gone.wait(lock, [&] { return state_->threads == 0; });
  // Jobs queued with no thread left to take them (none normally) run here.
  while (!state_->jobs.empty()) {
    auto job = std::move(state_->jobs.front());
    state_->jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace kuvo_common::runtime
