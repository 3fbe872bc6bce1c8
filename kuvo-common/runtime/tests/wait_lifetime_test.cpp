// A wait outlives what it waits on: the primitive may go while a waiter is parked, or
// after it was woken but before it resumed, and the context may go with a wake-up
// still queued. Under the sanitizers these also catch a waiter freed twice or never.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/semaphore.h"
#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using testing::is_ready;
using testing::Stepper;

// The primitive is touched only to start the wait: it may be gone when the wait ends.
asio::awaitable<std::string> notify_outcome(Notify& n) {
  auto wait = n.notified_unless_cancelled();
  const bool woken = co_await std::move(wait);
  co_return woken ? "woken" : "aborted";
}

asio::awaitable<std::string> semaphore_outcome(Semaphore& sem) {
  auto wait = sem.acquire();
  auto permit = co_await std::move(wait);
  co_return permit ? "granted " + std::to_string(permit->count()) : "closed";
}

asio::awaitable<std::string> recv_outcome(Receiver<int>& rx) {
  auto wait = rx.recv();
  auto value = co_await std::move(wait);
  co_return value ? "value " + std::to_string(*value) : "ended";
}

// One primitive with a single waiter: how to start the wait, wake it, and drop the
// primitive (every handle to it the test holds).
struct Subject {
  std::function<asio::awaitable<std::string>()> wait;
  std::function<void()> wake;
  std::function<void()> drop;
};

struct Case {
  const char* name;
  std::function<Subject()> make;
  const char* parked_outcome;  // dropped while the waiter is parked
  const char* woken_outcome;   // dropped after the wake-up, before the waiter resumed
};

const Case kCases[] = {
    {"notify",
     [] {
       auto n = std::make_shared<std::unique_ptr<Notify>>(std::make_unique<Notify>());
       return Subject{[n] { return notify_outcome(**n); }, [n] { (*n)->notify_one(); }, [n] { n->reset(); }};
     },
     "aborted", "woken"},
    {"semaphore",
     [] {
       auto sem = std::make_shared<std::unique_ptr<Semaphore>>(std::make_unique<Semaphore>(0));
       return Subject{[sem] { return semaphore_outcome(**sem); }, [sem] { (*sem)->add_permits(2); },
                      [sem] { sem->reset(); }};
     },
     "closed", "granted 1"},
    {"channel",
     [] {
       auto [tx, rx] = channel<int>(1);
       auto ends = std::make_shared<std::pair<std::optional<Sender<int>>, std::optional<Receiver<int>>>>(
           std::move(tx), std::move(rx));
       return Subject{[ends] { return recv_outcome(*ends->second); },
                      [ends] { (void)ends->first->try_send(7); },
                      [ends] {
                        ends->first.reset();
                        ends->second.reset();
                      }};
     },
     "ended", "value 7"},
};

TEST(WaitLifetime, PrimitiveMayGoWhileItsWaiterIsParkedOrWoken) {
  for (const Case& c : kCases) {
    for (const bool woken : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (woken ? ", woken" : ", parked"));
      Stepper s;
      Subject subject = c.make();
      auto outcome = s.start(subject.wait());
      s.settle();
      ASSERT_FALSE(is_ready(outcome));
      if (woken) subject.wake();
      subject.drop();
      s.settle();
      ASSERT_TRUE(is_ready(outcome));
      EXPECT_EQ(outcome.get(), woken ? c.woken_outcome : c.parked_outcome);
    }
  }
}

// The context goes away with the waiter's completion queued and never run: the
// waiter is freed with its coroutine, and the primitive goes on serving others.
TEST(WaitLifetime, QueuedCompletionDroppedWithItsContext) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Subject subject = c.make();
    {
      Stepper s;
      auto outcome = s.start(subject.wait());
      s.settle();
      subject.wake();
    }
    subject.drop();
  }
  Notify n;
  {
    Stepper s;
    auto first = s.start(notify_outcome(n));
    s.settle();
    n.notify_one();
  }
  Stepper s;
  n.notify_one();
  auto second = s.start(notify_outcome(n));
  s.settle();
  ASSERT_TRUE(is_ready(second));
  EXPECT_EQ(second.get(), "woken");
}

}  // namespace
}  // namespace kuvo_common::runtime
