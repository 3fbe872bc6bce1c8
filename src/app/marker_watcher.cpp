/*
 * Runs an endless polling loop on a detached thread and hands each sighting of the marker to the
 * UI loop. The thread keeps a reference to that loop, so the loop must outlive it.
 */
#include "src/app/marker_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "src/core/app/ui_actions.h"
#include "src/core/thread/small_thread.h"

namespace kuvo_client {

bool start_marker_watcher(std::filesystem::path marker, UiLoop& loop) {
  return start_detached_thread(kWatcherThreadStack,
                               [marker = std::move(marker), &loop] {
                                 while (true) {
                                   std::this_thread::sleep_for(kMarkerPollEvery);
                                   struct stat info {};
                                   // lstat does not follow links, so even a dangling symlink
                                   // counts as the marker.
                                   if (::lstat(marker.c_str(), &info) != 0) continue;
                                   ::unlink(marker.c_str());
                                   loop.post(on_show_request);
                                 }
                               })
      .has_value();
}

}  // namespace kuvo_client
