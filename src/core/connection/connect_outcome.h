#pragma once
// How a connect attempt ended, for whoever started it: the user's connect, a location
// switch, or an automatic reconnect that drops it.
#include <functional>
#include <string>
#include <utility>

namespace kuvo_client {

class AppController;

struct ConnectOutcome {
  std::string error_key;   // a translation key, or empty
  std::string error_text;  // shown as is, or empty
  bool ok = false;
  bool superseded = false;

  static ConnectOutcome succeeded() { return {{}, {}, true, false}; }
  static ConnectOutcome dropped() { return {{}, {}, false, true}; }
  static ConnectOutcome failed(std::string key, std::string text) {
    return {std::move(key), std::move(text), false, false};
  }
  friend bool operator==(const ConnectOutcome&, const ConnectOutcome&) = default;
};

using ConnectCompletion = std::function<void(AppController&, const ConnectOutcome&)>;

}  // namespace kuvo_client
