#pragma once
// The scripted python3-h2 server (tests/fixtures/h2_script_server.py) as a child
// process: plain TCP with prior knowledge on loopback; its report comes when the
// client's connection is over.
#include <nlohmann/json.hpp>
#include <string>

#include "tests/lib/fixture_process.h"

namespace kuvo_transport::testing {

class ScriptServer {
 public:
  explicit ScriptServer(const std::string& scenario)
      : process_("/usr/bin/python3 tests/fixtures/h2_script_server.py " + scenario) {
    port_ = static_cast<std::uint16_t>(std::stoi(process_.line()));
  }
  std::uint16_t port() const { return port_; }
  nlohmann::json report() { return nlohmann::json::parse(process_.line()); }

 private:
  kuvo_test::FixtureProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace kuvo_transport::testing
