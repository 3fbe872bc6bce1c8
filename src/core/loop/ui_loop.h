#pragma once
// The UI event loop as the core sees it: closures posted from any thread run on the UI
// thread in the order each thread posted them. While the loop is not running (before it
// starts, after it ended) a post is refused and the closure dropped, never run later.
#include <functional>

namespace kuvo_client {

class UiLoop {
 public:
  virtual ~UiLoop() = default;
  // False when the closure was dropped.
  virtual bool post(std::function<void()> task) = 0;
  // Asks the loop to end; callable from any thread.
  virtual void quit() = 0;
};

}  // namespace kuvo_client
