/*
 * Simulates timers on a manual clock. The service keeps a map of armed timers with their due
 * times; a timer holds its callback and interval and enters or leaves that map through arm() and
 * disarm(). advance() repeatedly takes the earliest entry, moves the clock to it and fires. The
 * map is searched afresh after each callback, so timers that a callback arms, stops or destroys
 * are respected within the same advance. Timer and service may be destroyed in either order.
 */
#include "src/core/loop/manual_timer_service.h"

#include <algorithm>
#include <functional>

namespace kuvo_client {

class ManualTimerService::ManualTimer final : public Timer {
 public:
  explicit ManualTimer(ManualTimerService& service) : service_(&service) {}
  ~ManualTimer() override {
    if (service_) service_->disarm(this);
  }

  void start_single(std::chrono::milliseconds after, std::function<void()> fire) override {
    start(after, std::move(fire), false);
  }
  void start_repeating(std::chrono::milliseconds every, std::function<void()> fire) override {
    start(every, std::move(fire), true);
  }
  void stop() override {
    if (service_) service_->disarm(this);
    fire_ = nullptr;
  }
  // The map is keyed by non-const pointers, hence the cast; the lookup changes nothing.
  bool active() const override {
    return service_ && service_->armed_.contains(const_cast<ManualTimer*>(this));
  }

  // Fires once; a repeating timer is armed again first, so its callback may stop it.
  void fire() {
    // The callback may stop, restart or destroy this timer, so a local copy runs and no member is
    // touched after it.
    auto fire = fire_;
    if (repeating_) {
      service_->arm(this, interval_);
    } else {
      // Cleared before the call: clearing afterwards would wipe a callback set by a restart from
      // inside it.
      fire_ = nullptr;
    }
    if (fire) fire();
  }

  // From here on the timer never reaches for the service: starting it only stores the callback,
  // and active() is false.
  void orphan() { service_ = nullptr; }

 private:
  void start(std::chrono::milliseconds interval, std::function<void()> fire, bool repeating) {
    fire_ = std::move(fire);
    // A repeating timer of no interval would fire for ever within one advance.
    interval_ = repeating ? std::max(interval, std::chrono::milliseconds(1)) : interval;
    repeating_ = repeating;
    if (service_) service_->arm(this, interval_);
  }

  ManualTimerService* service_;
  std::function<void()> fire_;
  std::chrono::milliseconds interval_{0};
  bool repeating_ = false;
};

ManualTimerService::~ManualTimerService() {
  for (auto& [timer, entry] : armed_) timer->orphan();
}

std::unique_ptr<Timer> ManualTimerService::make_timer() { return std::make_unique<ManualTimer>(*this); }

void ManualTimerService::arm(ManualTimer* timer, std::chrono::milliseconds after) {
  // Arming again replaces the pending expiry.
  armed_[timer] = Entry{clock_.monotonic_now() + after, next_order_++};
}

void ManualTimerService::disarm(ManualTimer* timer) { armed_.erase(timer); }

void ManualTimerService::advance(std::chrono::milliseconds step) {
  // Fixed before any callback runs. With a 10 ms repeating timer, advance(25 ms) fires at 10 and
  // 20, leaves the clock at 25 and the next expiry at 30.
  const auto end = clock_.monotonic_now() + step;
  for (;;) {
    const auto next = std::min_element(armed_.begin(), armed_.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.due, a.second.order) < std::tie(b.second.due, b.second.order);
    });
    if (next == armed_.end() || next->second.due > end) break;
    ManualTimer* timer = next->first;
    const auto due = next->second.due;
    // Removed before firing, since fire() or the callback may arm the same timer again and that
    // new entry must survive.
    armed_.erase(next);
    // An expiry may already lie in the past if the clock was moved directly; it then fires without
    // turning the clock back.
    if (due > clock_.monotonic_now()) clock_.advance(due - clock_.monotonic_now());
    timer->fire();
  }
  if (end > clock_.monotonic_now()) clock_.advance(end - clock_.monotonic_now());
}

std::size_t ManualTimerService::pending() const { return armed_.size(); }

}  // namespace kuvo_client
