#pragma once
// Results of work on other threads, matched to the UI thread's waiting completions by a
// request id. A launcher registers a one-shot completion, starts the work on a small
// thread, and the thread posts (id, result) to the UI loop; there the completion is
// taken out of the table and called. A result whose entry is gone (already delivered,
// never registered), that arrives once the controller is gone or the loop has stopped,
// or whose type the completion does not expect, is dropped unread.
//
// The controller owns the table; `Controller::request_table()` gives it to the closures
// that the loop runs, which find the controller in the UI thread's controller slot.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "src/core/api/api_texts.h"
#include "src/core/log/client_log.h"
#include "src/core/loop/controller_slot.h"
#include "src/core/loop/ui_loop.h"
#include "src/core/thread/small_thread.h"

namespace kuvo_client {

using RequestId = std::uint64_t;

template <typename Controller>
class RequestTable {
 public:
  using Completion = std::function<void(Controller&, std::any)>;
  // Runs on the request's thread; its return value is what the completion receives.
  using Body = std::function<std::any()>;
  // Starts a thread; tests hand in one that fails.
  using ThreadStarter = std::function<bool(std::function<void()>)>;

  RequestTable() = default;
  RequestTable(const RequestTable&) = delete;
  RequestTable& operator=(const RequestTable&) = delete;

  // A completion that reads only results of type T.
  template <typename T>
  static Completion expecting(std::function<void(Controller&, T)> completion) {
    return [completion = std::move(completion)](Controller& controller, std::any result) {
      if (T* value = std::any_cast<T>(&result)) completion(controller, std::move(*value));
    };
  }

  // A completion that only closes the request.
  static Completion ignore_result() {
    return [](Controller&, std::any) {};
  }

  // UI thread: registers `completion` under the next id and runs `body` on a thread of
  // its own, whose result comes back through `loop`. When no thread can be had the line
  // is logged and the entry taken out again uncalled; `on_thread_failure` then undoes
  // whatever the launcher set for the request. The id either way.
  RequestId launch(UiLoop& loop, Completion completion, Body body,
                   std::function<void()> on_thread_failure = {}) {
    const RequestId id = next_id_++;
    entries_[id] = std::move(completion);  // an entry left under this id is dropped
    auto work = [&loop, id, body = std::move(body)] { post_result(loop, id, body()); };
    if (!starter_(std::move(work))) {
      log_line(kClientPrefix, api_texts::kThreadFailed);
      entries_.erase(id);
      if (on_thread_failure) on_thread_failure();
    }
    return id;
  }

  // Any thread: hands the result to the UI loop; dropped while the loop runs no closures.
  static void post_result(UiLoop& loop, RequestId id, std::any result) {
    loop.post([id, result = std::move(result)]() mutable {
      auto controller = ControllerSlot<Controller>::get();
      if (!controller) return;
      controller->request_table().deliver(*controller, id, std::move(result));
    });
  }

  // UI thread: the completion under `id`, taken out before it runs, or nothing.
  void deliver(Controller& controller, RequestId id, std::any result) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Completion completion = std::move(found->second);
    entries_.erase(found);
    completion(controller, std::move(result));
  }

  bool waiting(RequestId id) const { return entries_.contains(id); }
  std::size_t size() const { return entries_.size(); }

  void set_thread_starter(ThreadStarter starter) { starter_ = std::move(starter); }

 private:
  RequestId next_id_ = 0;
  std::map<RequestId, Completion> entries_;
  ThreadStarter starter_ = [this](std::function<void()> work) { return threads_.start(std::move(work)); };
  // Last, so that it goes first: the table's end waits for its requests' threads, so
  // none is left running (mid-request in the HTTP library) when the process ends.
  JoinedSmallThreads threads_{kRequestThreadStack};
};

}  // namespace kuvo_client
