#pragma once
// The headless driver's protocol over one main window. In, one JSON object a line:
//   {"call":name,"args":[…]}  emits an AppState callback        → {"called":name}
//   {"set":name,"value":v}    a member the UI writes, or one of the two input texts
//                                                                 → {"set":name}
//   {"get":name}              any member or input text          → {"get":name,"value":v}
//   {"quit":true}             ends the program with status 0
//   {"advance":ms}            moves the manual timers on (KUVO_DRIVER_MANUAL_CLOCK=1)
//                                                                 → {"advanced":ms}
// Out, besides those answers: {"changed":name,"value":v} for every property change,
// {"reset":name,"rows":[…]} for a rebuilt list and {"row":name,"index":i,"value":{…}}
// for a row rewritten in place; {"error":text} for a line it cannot follow.
#include <QObject>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/window/headless_window_host.h"

namespace kuvo_client {

class DriverSession : public QObject {
  Q_OBJECT

 public:
  using Output = std::function<void(const std::string& line)>;

  DriverSession(HeadlessMainWindow& window, Output output, std::function<void()> quit);

  // One input line.
  void handle_line(std::string_view line);
  // What "advance" does; without it the request is refused.
  void set_advance(std::function<void(std::chrono::milliseconds)> advance) { advance_ = std::move(advance); }

 private slots:
  void property_changed();

 private:
  void watch(QObject& object);
  void watch_model(const QString& name, RowListModel& model);
  void send(const nlohmann::json& value);
  void fail(std::string text);

  void call(const nlohmann::json& request);
  void set(const nlohmann::json& request);
  void get(const nlohmann::json& request);
  void advance(const nlohmann::json& request);
  // The object that has a property of this name, or null.
  QObject* owner_of(const std::string& name) const;

  HeadlessMainWindow& window_;
  Output output_;
  std::function<void()> quit_;
  std::function<void(std::chrono::milliseconds)> advance_;
};

}  // namespace kuvo_client
