#pragma once
// The UI thread's slot for the application controller. Only the UI thread installs and
// reads it; a closure posted from another thread carries no reference to the controller
// and looks it up here when it runs, so it does nothing once the controller is gone.
// Timers and UI callbacks hold the controller weakly for the same reason.
#include <memory>

namespace kuvo_client {

template <typename Controller>
class ControllerSlot {
 public:
  static void install(std::shared_ptr<Controller> controller) { slot() = std::move(controller); }
  static void clear() { slot().reset(); }
  // The controller of this thread; null on any other thread or once it is gone.
  static std::shared_ptr<Controller> get() { return slot(); }

 private:
  static std::shared_ptr<Controller>& slot() {
    thread_local std::shared_ptr<Controller> controller;
    return controller;
  }
};

}  // namespace kuvo_client
