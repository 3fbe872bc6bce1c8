#pragma once
// Detached worker threads with a stack size of our choosing (std::thread takes none):
// the client runs many short-lived threads (one per account-server request), and the
// default 8 MiB each is address space wasted.
#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace kuvo_client {

// Account-server requests, downloads and the support report's work.
inline constexpr std::size_t kRequestThreadStack = 512 * 1024;
// The show-marker watcher.
inline constexpr std::size_t kWatcherThreadStack = 64 * 1024;
// Reapers of child processes the client does not wait for itself.
inline constexpr std::size_t kReaperThreadStack = 32 * 1024;

// Starts `work` on a new detached thread. When the thread cannot be made, the error
// comes back and `work` is dropped uncalled.
std::expected<void, std::error_code> start_detached_thread(std::size_t stack_size,
                                                           std::function<void()> work);

}  // namespace kuvo_client
