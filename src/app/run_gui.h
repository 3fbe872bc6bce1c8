#pragma once
// The whole life of kuvo-connect: process set-up, one client per login, the window and
// the controller, start-up, the UI loop, and the service's shutdown after the loop.
#include <expected>

#include "src/core/window/window_host.h"

namespace kuvo_client {

// Success, also for a second client that only asked the first to show itself; the
// window system's error otherwise.
std::expected<void, WindowError> run_gui(int argc, char** argv);

}  // namespace kuvo_client
