#pragma once
// Application start-up, run once after the callbacks are wired and before the window
// shows: the persisted records (with a new device id and the routing file's
// migrations), the language, the service, the start-up timers, the first screen, and
// the environment's test switches.
#include <chrono>
#include <string_view>

namespace kuvo_client {

class AppController;

inline constexpr std::chrono::milliseconds kHeapTrimAfter{10'000};
inline constexpr std::chrono::milliseconds kFirstUpdateCheckAfter{6000};
inline constexpr std::chrono::milliseconds kUpdateCheckEvery{21'600'000};
inline constexpr std::chrono::milliseconds kRefreshEvery{20'000};
inline constexpr std::chrono::milliseconds kResumeAfter{800};
inline constexpr std::chrono::milliseconds kSupportLogRetryAfter{30'000};
inline constexpr std::chrono::milliseconds kTestStateAfter{1500};

void start_application(AppController& controller);

// The KUVO_OVERLAY words: true when the word opened something.
bool apply_overlay(AppController& controller, std::string_view word);

}  // namespace kuvo_client
