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
    if (status_ == 0) ::pthread_attr_destroy(&attr_);
  }
  int status() const { return status_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int status_;
};

void* run(void* raw) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(raw));
  (*work)();
  return nullptr;
}

std::unexpected<std::error_code> failed(int status) {
  return std::unexpected(std::error_code(status, std::generic_category()));
}

}  // namespace

std::expected<void, std::error_code> start_detached_thread(std::size_t stack_size,
                                                           std::function<void()> work) {
  ThreadAttributes attributes;
  if (attributes.status() != 0) return failed(attributes.status());
  if (const int status = ::pthread_attr_setstacksize(attributes.get(), stack_size); status != 0)
    return failed(status);
  if (const int status = ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
      status != 0)
    return failed(status);
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread;
  if (const int status = ::pthread_create(&thread, attributes.get(), run, owned.get()); status != 0)
    return failed(status);
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace kuvo_client
