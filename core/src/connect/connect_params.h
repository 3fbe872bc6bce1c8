#pragma once
// The parameters of `connect`: an object of the fields below, or an array of them in
// this order. Unknown keys are skipped; a key given twice or a value of the wrong type
// is an error, in the parameters and in each application alike.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kuvocore::connect {

struct RoutingApp {
  std::string name;  // display name, not used for routing
  std::string exe_path;

  friend bool operator==(const RoutingApp&, const RoutingApp&) = default;
};

struct ConnectParams {
  std::string link;  // a share link or a sealed envelope, handed on unchanged
  std::string mode;  // "selected", or anything else for everywhere
  std::vector<RoutingApp> apps;
  std::vector<std::string> sites;
  bool reload = false;

  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

// The parameters, or the reader's description of the fault.
std::expected<ConnectParams, std::string> read_connect_params(std::string_view text);

}  // namespace kuvocore::connect
