#pragma once
// The show-marker watcher: every 500 ms it looks for the marker a second client wrote;
// when it finds one it deletes it and asks the UI thread to bring the window forward.
// It runs until the process ends.
#include <chrono>
#include <filesystem>

#include "src/core/loop/ui_loop.h"

namespace kuvo_client {

inline constexpr std::chrono::milliseconds kMarkerPollEvery{500};

// Starts the watcher thread (64 KiB stack); false when it could not be made.
bool start_marker_watcher(std::filesystem::path marker, UiLoop& loop);

}  // namespace kuvo_client
