/*
 * Lets a test script the congestion window a connection sees and then read back what the
 * connection reported. The test creates one Recording and passes it to recorded(), which sets the
 * window and returns settings holding a factory. That factory notes each controller it makes and
 * hands it the same log, so events from several controllers end up in one list in call order. The
 * log is held by shared pointers and stays readable after the connection and its controllers are
 * gone.
 */
#pragma once
// A congestion controller for the connection's tests that records every call it gets
// and answers the window its log holds (0: nothing new may go), and its factory.
#include <memory>
#include <variant>
#include <vector>

#include "kuvo-quic/congestion_controller.h"
#include "kuvo-quic/quic_time.h"
#include "kuvo-quic/transport_settings.h"

namespace kuvo_quic_test {

using kuvo_quic::CongestionController;
using kuvo_quic::CongestionControllerFactory;
using kuvo_quic::CongestionMetrics;
using kuvo_quic::QuicTime;
using kuvo_quic::RttEstimate;
using kuvo_quic::TransportSettings;

struct Sent {
  std::uint64_t bytes;
  std::uint64_t number;
};
struct Acked {
  QuicTime sent_time;
  std::uint64_t bytes;
  bool app_limited;
  RttEstimate rtt;
};
struct AcksEnd {
  std::uint64_t bytes_in_flight;
  bool app_limited;
  std::uint64_t largest_acked;
};
struct Congestion {
  QuicTime sent_time;
  bool persistent;
  std::uint64_t lost_bytes;
};
using Call = std::variant<Sent, Acked, AcksEnd, Congestion>;

struct Recording {
  std::vector<Call> calls;
  // One entry per call of the factory's make, with its time and datagram size. Clones do not
  // appear here.
  std::vector<std::pair<QuicTime, std::uint16_t>> made;
  std::uint64_t window = 0;  // what the controllers answer; a test may change it

  // Copies out the calls of one kind in the order they came; their order relative to other kinds
  // is visible only in calls. T must be one of the variant's types, or get_if does not compile.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const Call& c : calls)
      if (const T* t = std::get_if<T>(&c)) out.push_back(*t);
    return out;
  }
};

class RecordingController final : public CongestionController {
 public:
  explicit RecordingController(std::shared_ptr<Recording> log) : log_(std::move(log)) {}
  void on_packet_sent(std::chrono::nanoseconds, std::uint64_t bytes, std::uint64_t number) override {
    log_->calls.push_back(Sent{bytes, number});
  }
  void on_packet_acked(std::chrono::nanoseconds, std::chrono::nanoseconds sent_time, std::uint64_t bytes,
                       bool app_limited, const RttEstimate& rtt) override {
    // The estimate is stored by value, so the entry stays valid after the caller's reference is
    // gone.
    log_->calls.push_back(Acked{sent_time, bytes, app_limited, rtt});
  }
  void on_acks_end(std::chrono::nanoseconds, std::uint64_t in_flight, bool app_limited,
                   std::uint64_t largest) override {
    log_->calls.push_back(AcksEnd{in_flight, app_limited, largest});
  }
  void on_congestion_event(std::chrono::nanoseconds, std::chrono::nanoseconds sent_time, bool persistent,
                           std::uint64_t lost_bytes) override {
    log_->calls.push_back(Congestion{sent_time, persistent, lost_bytes});
  }
  // A size change leaves no entry and does not move the window.
  void on_max_datagram_size(std::uint16_t) override {}
  // Read from the log at each query, so a test that changes the value affects existing controllers
  // at once.
  std::uint64_t window() const override { return log_->window; }
  CongestionMetrics metrics() const override { return {.congestion_window = log_->window}; }
  std::unique_ptr<CongestionController> clone() const override {
    // Copies the shared pointer, not the log: a clone goes on writing to the same Recording and
    // answers the same window.
    return std::make_unique<RecordingController>(*this);
  }
  std::uint64_t initial_window() const override { return log_->window; }
  // The any holds a RecordingController*, so a cast must name exactly that type.
  std::any as_any() override { return this; }

 private:
  std::shared_ptr<Recording> log_;
};

class RecordingFactory final : public CongestionControllerFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<Recording> log) : log_(std::move(log)) {}
  std::unique_ptr<CongestionController> make(std::chrono::nanoseconds now,
                                             std::uint16_t max_datagram_size) const override {
    // Allowed in a const method because only the pointer is const here, not the log it points to.
    log_->made.emplace_back(now, max_datagram_size);
    return std::make_unique<RecordingController>(log_);
  }
  double pacing_gain() const override { return 1.0; }

 private:
  std::shared_ptr<Recording> log_;
};

inline TransportSettings recorded(const std::shared_ptr<Recording>& log, std::uint64_t window) {
  // Calling this again with the same log also changes the window for controllers made earlier.
  log->window = window;
  TransportSettings settings;
  settings.congestion_controller = std::make_shared<RecordingFactory>(log);
  return settings;
}

}  // namespace kuvo_quic_test
